// input/desktop_start.cpp -- opening the desktop at start.
#include "input/desktop_start.h"

#include "console/log.h"
#include "platform/desktop.h"

namespace {

// What the desktop says while the server runs goes into the log as it stands.
void log_desktop_notice(const char* line) { log_out("%s\n", line); }

}  // namespace

void desktop_start() {
  // Main thread, at start: no other thread calls in yet.
  static bool started = false;
  if (started) return;
  started = true;
  platform::desktop_notice_hook.store(log_desktop_notice);
  const char* reason = platform::desktop_open();
  if (reason) {
    log_out("!! synthetic input is off: %s\n", reason);
    return;
  }
  log_out(":: desktop: %s\n", platform::desktop_name());
}

void release_held_input() { platform::release_desktop_input(); }
