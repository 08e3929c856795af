// console/console.h -- the console state: the stop signal, the console title, the control handler
// and the keyboard watch that turn Esc, Q, Ctrl+C, Ctrl+Break, closing the window, log-off and
// shut-down into a stop.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/console.h"
#include "platform/sync.h"

// The console title.
inline constexpr const char console_title[] = "q_velloro";
// Records read by one run of the keyboard watch; what lies beyond is discarded unseen.
inline constexpr uint32_t console_input_batch = 128;

// The process-wide console state: zero at load, filled by console_init before main, zeroed again
// as the last step of console_cleanup.
struct Q_CONSOLE {
  std::atomic<bool> ctrl_fired{false};  // a control event arrived; never cleared until exit
  bool had_console = false;             // a console window existed when console_init ran
  platform::console_wait_t input_wait = nullptr;  // the keyboard watch's registration
  platform::console_input_t console_input = nullptr;
  // The stop signal: manual reset, never reset once set. Wait on it only while
  // stop_event_valid is set; only this record's operations set or close it.
  platform::event_t stop_event = nullptr;
  std::atomic<bool> stop_event_valid{false};
  platform::console_window_t console_window = nullptr;

  // Sets every field back to zero.
  void clear();
};

extern Q_CONSOLE console_state;

// Sets up the record (stop signal, unbuffered streams, title, control handler, keyboard watch)
// and registers console_cleanup with atexit. Main thread, before main and before any other
// thread exists: it also blocks the console's signals for every thread to come.
void console_init();
// Gives the process a console when it has none. 0 when it allocated one, else the system's
// error code; on this system it always fails and changes nothing.
int32_t console_attach();
// Installs the control handler and the keyboard watch, each exactly once however often it runs.
// The handler always; the watch when the input is a terminal or there is a console window: -1
// without a watch (no input handle, or input that is neither), else 0.
int32_t console_watch();
// Gives back a console the process allocated itself.
void console_release();
// At exit: runs first among the exit handlers; restores the terminal and closes the stop signal.
void console_cleanup();

// The control handler: every event type sets ctrl_fired and the stop signal. Returns 1 (handled).
int32_t on_console_control(uint32_t ctrl_type);
// The keyboard watch: `context` is the input handle. Reads one batch of records and stops the
// server on the first press of Esc or Q in it; everything waiting is discarded either way.
void on_console_input(void* context, bool timer_fired);
