// tests/e2e/console_driver.cpp -- the console state alone, started as the server starts it:
// console_init before main, then a wait on the stop signal and exit(0). Built by the console
// end-to-end test when it runs without the server binary.
#include <cstdio>
#include <cstdlib>

#include "console/console.h"
#include "console/log.h"

namespace {
struct start_console {
  start_console() { console_init(); }
} start;
}  // namespace

int main() {
  console_attach();
  log_out(":: console driver ready\n");
  if (console_state.stop_event_valid.load())
    platform::event_wait(console_state.stop_event, platform::wait_infinite);
  log_out(":: console driver stopping\n");
  std::exit(0);
}
