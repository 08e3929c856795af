// app/version.cpp -- the version flags. The layer stands in for release 10.0, so both are set.
#include "app/version.h"

#include "platform/system.h"

bool vista_or_later = false;
bool win8_or_later = false;

bool version_at_least(unsigned major, unsigned minor, unsigned service_pack_major) {
  platform::system_version v = platform::reported_version();
  if (v.major != major) return v.major > major;
  if (v.minor != minor) return v.minor > minor;
  return v.service_pack_major >= service_pack_major;
}

void version_init() {
  vista_or_later = version_at_least(6, 0, 0);
  win8_or_later = version_at_least(6, 2, 0);
}
