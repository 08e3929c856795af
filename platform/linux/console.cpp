// platform/linux/console.cpp -- the terminal as the process's console: its title, keyboard mode
// and input records, the signals that stand in for control events, and the keyboard watch.
#include "platform/console.h"
#include "platform/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/errors.h"
#include "platform/linux/console_keys.h"
#include "platform/linux/signals.h"

namespace platform {

std::atomic<int> console_escape_wait_ms{50};

struct console_window_object {};

struct console_input_object {
  int fd = -1;
  std::mutex lock;  // the watch thread's reads and another thread's flush
  uint8_t pending[4096] = {};  // bytes read but not yet handed out as records
  size_t length = 0;
  std::atomic<bool> hung_up{false};
};

struct console_wait_object {
  console_input_t input = nullptr;
  console_wait_callback callback = nullptr;
  void* context = nullptr;
  int wake[2] = {-1, -1};  // a byte on wake[1] ends the watch
  pthread_t thread{};
};

namespace {

constexpr uint32_t error_not_supported = 50;
constexpr uint32_t error_handle_eof = 38;
constexpr uint32_t error_no_more_items = 259;

// How often a process in the background looks again whether it has the terminal.
constexpr int background_poll_ms = 100;
constexpr size_t watch_stack_size = 64 * 1024;
constexpr size_t max_ctrl_handlers = 8;
constexpr const char terminal_path[] = "/dev/tty";
constexpr const char null_path[] = "/dev/null";

struct signal_event {
  int signal;
  uint32_t ctrl_type;
};
// SIGINT is Ctrl+C, SIGQUIT (Ctrl+\) Ctrl+Break, SIGHUP closing the window, SIGTERM shut-down.
constexpr signal_event signal_events[] = {
    {SIGINT, ctrl_c_event},
    {SIGQUIT, ctrl_break_event},
    {SIGHUP, ctrl_close_event},
    {SIGTERM, ctrl_shutdown_event},
};

constexpr size_t hang_up_index = 2;
static_assert(signal_events[hang_up_index].signal == SIGHUP);

// Signals that end the process by a fault: the terminal gets its settings back on the way out.
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Everything here is constant-initialised: console_init runs among the static initialisers of
// other files, before any dynamic initialisation of this one.
constinit console_window_object the_window;
constinit console_input_object std_input;

constinit std::once_flag signals_taken;
constinit bool ignored_at_start[std::size(signal_events)] = {};

constinit std::mutex handlers_lock;
constinit console_ctrl_handler handlers[max_ctrl_handlers] = {};
constinit size_t handler_count = 0;

// The terminal's settings before keyboard mode; written before `in_keyboard_mode` is set.
struct saved_terminal {
  std::atomic<int> fd{-1};
  termios settings{};
  std::atomic<bool> in_keyboard_mode{false};
};
constinit saved_terminal terminal;
constinit std::mutex terminal_lock;

bool is_open_fd(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool in_foreground(int fd) {
  pid_t group = tcgetpgrp(fd);
  return group == -1 || group == getpgrp();
}

// The terminal reads keys one by one, without echo. Signal keys (Ctrl+C, Ctrl+\) stay signals;
// flow control is off so that Ctrl+S cannot freeze the server's output, and Ctrl+Z is a plain
// key, as in a console window, so that the process is never stopped with the terminal in this mode.
void enter_keyboard_mode(int fd) {
  std::lock_guard<std::mutex> lock(terminal_lock);
  if (terminal.in_keyboard_mode.load() || !isatty(fd) || !in_foreground(fd)) return;
  termios settings;
  if (tcgetattr(fd, &settings) != 0) return;
  terminal.settings = settings;
  terminal.fd.store(fd);
  settings.c_lflag &= ~(ICANON | ECHO);
  settings.c_iflag &= ~IXON;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  settings.c_cc[VSUSP] = _POSIX_VDISABLE;
  if (tcsetattr(fd, TCSANOW, &settings) == 0) terminal.in_keyboard_mode.store(true);
}

// Async-signal-safe: the fatal-signal handler calls it.
void leave_keyboard_mode() {
  if (terminal.in_keyboard_mode.exchange(false))
    tcsetattr(terminal.fd.load(), TCSANOW, &terminal.settings);
}

void on_fatal_signal(int signal) {
  leave_keyboard_mode();
  // SA_RESETHAND has put the default action back: the fault now ends the process.
  raise(signal);
}

void install_fatal_handlers() {
  for (int signal : fatal_signals) {
    struct sigaction current;
    // A handler already in place (a sanitizer's) is left alone.
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(signal, &action, nullptr);
  }
}

// Runs the handlers newest first until one takes the event; false when none did.
bool dispatch_control(uint32_t ctrl_type) {
  console_ctrl_handler copy[max_ctrl_handlers];
  size_t count;
  {
    std::lock_guard<std::mutex> lock(handlers_lock);
    count = handler_count;
    std::copy(handlers, handlers + count, copy);
  }
  for (size_t i = count; i-- > 0;)
    if (copy[i](ctrl_type)) return true;
  return false;
}

// What the signal does to a process that does not handle it: here, end the process.
[[noreturn]] void take_default_action(int signal) {
  leave_keyboard_mode();
  // The signal ends the process without its exit-time cleanups: buttons and keys pressed on the
  // desktop would stay pressed after it.
  if (auto release = desktop_release_hook.load()) release();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  _exit(128 + signal);
}

void* signal_thread_main(void*) {
  sigset_t set;
  sigemptyset(&set);
  for (const auto& e : signal_events) sigaddset(&set, e.signal);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    for (size_t i = 0; i < std::size(signal_events); ++i) {
      if (signal_events[i].signal != signal || ignored_at_start[i]) continue;
      if (!dispatch_control(signal_events[i].ctrl_type)) take_default_action(signal);
    }
  }
  return nullptr;
}

// Starts a thread of the layer with every handled signal blocked.
bool start_thread(pthread_t* thread, void* (*routine)(void*), void* parameter) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(watch_stack_size, PTHREAD_STACK_MIN));
  sigset_t handled, old;
  handled_signals(&handled);
  pthread_sigmask(SIG_BLOCK, &handled, &old);
  int rc = pthread_create(thread, &attr, routine, parameter);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    set_last_error_from_errno(rc);
    return false;
  }
  return true;
}

// Reads what the descriptor has ready into the pending bytes, waiting up to `wait_ms` for the
// first byte. True when bytes were added. End of file, an error or a hang-up marks the input.
bool read_ready(console_input_object* input, int wait_ms) {
  bool added = false;
  int wait = wait_ms;
  while (input->length < sizeof input->pending) {
    pollfd p{input->fd, POLLIN, 0};
    int ready = poll(&p, 1, wait);
    wait = 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (!(p.revents & POLLIN)) {
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) input->hung_up.store(true);
      break;
    }
    ssize_t n = read(input->fd, input->pending + input->length,
                     sizeof input->pending - input->length);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      input->hung_up.store(true);
      break;
    }
    input->length += static_cast<size_t>(n);
    added = true;
  }
  return added;
}

void* watch_thread_main(void* raw) {
  auto* wait = static_cast<console_wait_object*>(raw);
  console_input_object* input = wait->input;
  bool is_terminal = isatty(input->fd);
  for (;;) {
    // A process started in the background gets the terminal's keyboard mode once it is brought
    // to the foreground; until then it looks again every little while.
    bool awaiting_mode = is_terminal && !terminal.in_keyboard_mode.load();
    if (awaiting_mode && in_foreground(input->fd)) {
      enter_keyboard_mode(input->fd);
      awaiting_mode = !terminal.in_keyboard_mode.load();
    }
    bool has_pending;
    {
      std::lock_guard<std::mutex> lock(input->lock);
      has_pending = input->length > 0;
    }
    pollfd p[2] = {{input->fd, POLLIN, 0}, {wait->wake[0], POLLIN, 0}};
    int ready = poll(p, 2, has_pending ? 0 : awaiting_mode ? background_poll_ms : -1);
    if (ready < 0 && errno != EINTR) break;
    if (p[1].revents) break;
    if (ready < 0) continue;
    if ((p[0].revents & POLLIN) && !in_foreground(input->fd)) {
      // A background process may not read the terminal (it would be stopped): wait for it.
      poll(&p[1], 1, background_poll_ms);
      continue;
    }
    if (has_pending || (p[0].revents & POLLIN)) {
      wait->callback(wait->context, false);
    } else if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      input->hung_up.store(true);
    }
    if (input->hung_up.load()) {
      // The terminal is gone: that is the window closing, often without a SIGHUP.
      if (!dispatch_control(ctrl_close_event) && !ignored_at_start[hang_up_index])
        take_default_action(SIGHUP);
      break;
    }
  }
  return nullptr;
}

bool reopen(const char* path, const char* mode, FILE* stream) {
  if (std::freopen(path, mode, stream)) return true;
  set_last_error_from_errno(errno);
  return false;
}

}  // namespace

void console_take_signals() {
  std::call_once(signals_taken, [] {
    sigset_t handled;
    handled_signals(&handled);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    for (size_t i = 0; i < std::size(signal_events); ++i) {
      struct sigaction current;
      ignored_at_start[i] = sigaction(signal_events[i].signal, nullptr, &current) == 0 &&
                            current.sa_handler == SIG_IGN;
    }
    // A background process that sets or restores the terminal's mode is not stopped for it.
    signal(SIGTTOU, SIG_IGN);
    install_fatal_handlers();
    pthread_t thread;
    if (start_thread(&thread, signal_thread_main, nullptr)) pthread_detach(thread);
  });
}

console_window_t console_window() {
  return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) ? &the_window : nullptr;
}

console_input_t console_std_input() {
  if (!is_open_fd(STDIN_FILENO)) return nullptr;
  std_input.fd = STDIN_FILENO;
  return &std_input;
}

bool console_input_is_terminal(console_input_t input) { return input && isatty(input->fd); }

console_input_t console_input_from_fd(int fd) {
  auto* input = new (std::nothrow) console_input_object;
  if (input) input->fd = fd;
  return input;
}

void console_input_free(console_input_t input) {
  if (input != &std_input) delete input;
}

bool console_set_title(const char* title) {
  if (!isatty(STDOUT_FILENO)) {
    set_last_error(error_invalid_handle);
    return false;
  }
  char sequence[256];
  int n = std::snprintf(sequence, sizeof sequence, "\x1b]0;%s\x07", title);
  bool printable = std::none_of(title, title + std::strlen(title),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (n < 0 || static_cast<size_t>(n) >= sizeof sequence || !printable) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  if (write(STDOUT_FILENO, sequence, static_cast<size_t>(n)) != n) {
    set_last_error_from_errno(errno);
    return false;
  }
  return true;
}

bool console_alloc() {
  set_last_error(console_window() ? error_access_denied : error_not_supported);
  return false;
}

bool console_free() {
  leave_keyboard_mode();
  return true;
}

bool console_reopen_std_streams() {
  // All three are reopened, whichever of them fails.
  const bool out = reopen(terminal_path, "w", stdout);
  const bool err = reopen(terminal_path, "w", stderr);
  const bool in = reopen(terminal_path, "r", stdin);
  return out && err && in;
}

bool console_reopen_std_streams_null() {
  // All three are reopened, whichever of them fails.
  const bool out = reopen(null_path, "w", stdout);
  const bool err = reopen(null_path, "w", stderr);
  const bool in = reopen(null_path, "r", stdin);
  return out && err && in;
}

bool console_set_ctrl_handler(console_ctrl_handler handler, bool add) {
  std::lock_guard<std::mutex> lock(handlers_lock);
  if (add) {
    if (!handler || handler_count == max_ctrl_handlers) {
      set_last_error(error_invalid_parameter);
      return false;
    }
    handlers[handler_count++] = handler;
    return true;
  }
  for (size_t i = handler_count; i-- > 0;) {
    if (handlers[i] != handler) continue;
    std::copy(handlers + i + 1, handlers + handler_count, handlers + i);
    --handler_count;
    return true;
  }
  set_last_error(error_invalid_parameter);
  return false;
}

uint32_t console_ctrl_handler_count() {
  std::lock_guard<std::mutex> lock(handlers_lock);
  return static_cast<uint32_t>(handler_count);
}

bool console_read_input(console_input_t input, console_input_record* records, uint32_t capacity,
                        uint32_t* count) {
  *count = 0;
  if (!input) {
    set_last_error(error_invalid_handle);
    return false;
  }
  std::lock_guard<std::mutex> lock(input->lock);
  read_ready(input, 0);
  size_t at = 0;
  uint32_t n = 0;
  while (n < capacity && at < input->length) {
    size_t used = parse_key(input->pending + at, input->length - at, true, &records[n]);
    if (used == 0) {
      // An Esc or an unfinished sequence at the end: give the rest of it a moment to arrive.
      if (read_ready(input, console_escape_wait_ms.load())) continue;
      used = parse_key(input->pending + at, input->length - at, false, &records[n]);
    }
    at += used;
    ++n;
  }
  std::memmove(input->pending, input->pending + at, input->length - at);
  input->length -= at;
  *count = n;
  if (n > 0) return true;
  set_last_error(input->hung_up.load() ? error_handle_eof : error_no_more_items);
  return false;
}

bool console_flush_input(console_input_t input) {
  if (!input) {
    set_last_error(error_invalid_handle);
    return false;
  }
  std::lock_guard<std::mutex> lock(input->lock);
  input->length = 0;
  if (tcflush(input->fd, TCIFLUSH) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  return true;
}

bool console_register_wait(console_wait_t* wait, console_input_t input,
                           console_wait_callback callback, void* context) {
  *wait = nullptr;
  if (!input || !callback) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  auto* w = new (std::nothrow) console_wait_object;
  if (!w) {
    set_last_error(error_not_enough_memory);
    return false;
  }
  w->input = input;
  w->callback = callback;
  w->context = context;
  if (pipe2(w->wake, O_CLOEXEC) != 0) {
    set_last_error_from_errno(errno);
    delete w;
    return false;
  }
  enter_keyboard_mode(input->fd);
  if (!start_thread(&w->thread, watch_thread_main, w)) {
    close(w->wake[0]);
    close(w->wake[1]);
    delete w;
    return false;
  }
  *wait = w;
  return true;
}

bool console_unregister_wait(console_wait_t wait) {
  if (!wait || pthread_equal(wait->thread, pthread_self())) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  char byte = 0;
  while (write(wait->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  pthread_join(wait->thread, nullptr);
  close(wait->wake[0]);
  close(wait->wake[1]);
  delete wait;
  return true;
}

void console_restore_terminal() { leave_keyboard_mode(); }

}  // namespace platform
