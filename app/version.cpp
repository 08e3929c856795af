// app/version.cpp -- the version flags, from the system layer's version test.
#include "app/version.h"

#include "platform/system.h"

bool vista_or_later = false;
bool win8_or_later = false;

bool version_at_least(unsigned major, unsigned minor, unsigned service_pack_major) {
  return platform::version_at_least(major, minor, service_pack_major);
}

void version_init() {
  vista_or_later = version_at_least(6, 0, 0);
  win8_or_later = version_at_least(6, 2, 0);
}
