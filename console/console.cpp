// console/console.cpp -- the console state, the stop signal and the two callbacks that set it.
#include "console/console.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/errors.h"

// Constant-initialised, so that console_init may run from any file's static initialiser.
constinit Q_CONSOLE console_state;

namespace {

// Serialises the callbacks' test of stop_event_valid and their set of stop_event with the
// cleanup's clear and close, so that no callback sets an event the cleanup has already closed.
// Made on first use: a mutex has no constant initialiser with every threads library, and
// console_init may run from another file's static initialiser before this file's.
std::mutex& stop_lock() {
  static std::mutex lock;
  return lock;
}

void unbuffer_std_streams() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::setvbuf(stdin, nullptr, _IONBF, 0);
}

// Sets the stop signal if it still exists; a failure is dropped.
void give_stop_signal() {
  std::lock_guard<std::mutex> lock(stop_lock());
  if (console_state.stop_event_valid.load()) platform::event_set(console_state.stop_event);
}

bool is_stop_key(const platform::console_input_record& r) {
  return r.event_type == platform::key_event && r.key_down &&
         (r.virtual_key == platform::key_escape || r.virtual_key == platform::key_q);
}

}  // namespace

void Q_CONSOLE::clear() {
  ctrl_fired.store(false);
  had_console = false;
  input_wait = nullptr;
  console_input = nullptr;
  stop_event = nullptr;
  stop_event_valid.store(false);
  console_window = nullptr;
}

void console_init() {
  platform::console_take_signals();

  console_state.stop_event = platform::event_create(true, false);
  if (console_state.stop_event) console_state.stop_event_valid.store(true);

  unbuffer_std_streams();
  console_state.console_input = platform::console_std_input();
  console_state.console_window = platform::console_window();
  if (console_state.console_window) {
    platform::console_set_title(console_title);
    console_state.had_console = true;
  }
  console_watch();
  std::atexit(console_cleanup);
}

int32_t console_attach() {
  if (!platform::console_alloc()) return static_cast<int32_t>(platform::last_error());
  console_state.console_window = platform::console_window();
  if (console_state.console_window) platform::console_set_title(console_title);
  if (!console_state.had_console) platform::console_reopen_std_streams();
  unbuffer_std_streams();
  console_state.console_input = platform::console_std_input();
  console_watch();
  return 0;
}

int32_t console_watch() {
  // The control handler is there with or without a terminal, so that a signal or a control
  // event always stops the server the way the keys do: held input released, status 0.
  platform::console_set_ctrl_handler(on_console_control, false);
  platform::console_set_ctrl_handler(on_console_control, true);
  if (!console_state.console_input) return -1;
  // The keys are read from a terminal's keyboard even when the output goes elsewhere (| tee).
  if (!console_state.console_window && !platform::console_input_is_terminal(console_state.console_input))
    return -1;

  // Keys pressed before the watch starts must not stop the server.
  platform::console_flush_input(console_state.console_input);
  if (console_state.input_wait) {
    platform::console_unregister_wait(console_state.input_wait);
    console_state.input_wait = nullptr;
  }
  platform::console_register_wait(&console_state.input_wait, console_state.console_input,
                                  on_console_input, console_state.console_input);
  return 0;
}

void console_release() {
  if (console_state.input_wait) {
    platform::console_unregister_wait(console_state.input_wait);
    console_state.input_wait = nullptr;
  }
  platform::console_reopen_std_streams_null();
  platform::console_free();
  console_state.had_console = false;
  console_state.console_window = nullptr;
}

void console_cleanup() {
  unbuffer_std_streams();
  if (console_state.console_window && !console_state.ctrl_fired.load() &&
      !console_state.had_console) {
    console_release();
  }
  // The keyboard watch ends before the terminal gets its settings back, so that nothing reads
  // the terminal once the shell has it again.
  if (console_state.input_wait) {
    platform::console_unregister_wait(console_state.input_wait);
    console_state.input_wait = nullptr;
  }
  platform::console_restore_terminal();
  {
    std::lock_guard<std::mutex> lock(stop_lock());
    if (console_state.stop_event_valid.load()) {
      console_state.stop_event_valid.store(false);
      platform::event_set(console_state.stop_event);
      platform::event_t event = console_state.stop_event;
      console_state.stop_event = nullptr;
      platform::event_close(event);
    }
    console_state.clear();
  }
}

int32_t on_console_control(uint32_t) {
  console_state.ctrl_fired.store(true);
  give_stop_signal();
  return 1;
}

void on_console_input(void* context, bool) {
  if (!context) return;
  auto input = static_cast<platform::console_input_t>(context);
  platform::console_input_record records[console_input_batch];
  uint32_t count = 0;
  if (platform::console_read_input(input, records, console_input_batch, &count)) {
    for (uint32_t i = 0; i < count; ++i) {
      if (is_stop_key(records[i])) {
        platform::console_flush_input(input);
        give_stop_signal();
        return;
      }
    }
  }
  // Other keys, and everything beyond the batch, are thrown away.
  platform::console_flush_input(input);
}
