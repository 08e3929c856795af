// platform/windows/console.cpp -- the console window: title, control handlers (and the hidden
// window that takes log-off and shut-down), input records, the registered wait on console input,
// the selection mode, and the standard streams.
#include "platform/console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/errors.h"
#include "platform/windows/calls.h"
#include "platform/windows/wide.h"

namespace platform {

struct console_wait_object {
  HANDLE registration = nullptr;
  console_wait_callback callback = nullptr;
  void* context = nullptr;
};

namespace {

constexpr size_t max_ctrl_handlers = 8;
constexpr uint32_t max_records_per_read = 128;

// The console's output code page before the log's: the console window outlives the process
// (a Command Prompt), so it gets it back at exit. 0: not changed.
std::atomic<UINT> code_page_at_start{0};

// The console input's mode before the server switched its selection mode off, given back at
// exit: the console may be a Command Prompt's. Valid while `input_mode_changed` is set.
std::atomic<DWORD> input_mode_at_start{0};
std::atomic<bool> input_mode_changed{false};

// A console starts with QuickEdit on: a click into its window starts a selection, and while it
// lasts every write to the console waits, the log's and with it the threads that log, so that
// the touchpad stops. The selection mode is off while the server runs (the extended flags say
// that the QuickEdit bit is meant).
void selection_mode_off() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || !in || !win::calls().get_console_mode(in, &mode)) return;
  const DWORD wanted = (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE);
  if (wanted == mode) return;
  if (!win::calls().set_console_mode(in, wanted)) return;
  if (!input_mode_changed.exchange(true)) input_mode_at_start.store(mode);
}

// The log writes UTF-8 bytes as they are: no line-end translation by the runtime library, and a
// console that shows them as UTF-8.
void streams_as_bytes() {
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  (void)_setmode(_fileno(stdin), _O_BINARY);
}

// The handlers are the layer's list, run newest first by the one handler the system knows, so
// that their type stays the layer's own.
struct handler_list {
  std::mutex lock;
  console_ctrl_handler entries[max_ctrl_handlers] = {};
  size_t count = 0;
  bool installed = false;
};

handler_list& handlers() {
  static handler_list list;
  return list;
}

// Closing the window, log-off and shut-down end the process as soon as the handler returns,
// whatever it returned. A handler that took the event waits here instead, up to the time the
// system grants, so that the process ends through its own exit and its exit-time cleanups.
constexpr DWORD ending_grace_ms = 5000;

bool ends_the_process(DWORD ctrl_type) {
  return ctrl_type == ctrl_close_event || ctrl_type == ctrl_logoff_event ||
         ctrl_type == ctrl_shutdown_event;
}

BOOL WINAPI on_control(DWORD ctrl_type) {
  handler_list& list = handlers();
  console_ctrl_handler copy[max_ctrl_handlers];
  size_t count;
  {
    std::lock_guard<std::mutex> guard(list.lock);
    count = list.count;
    std::copy(list.entries, list.entries + count, copy);
  }
  for (size_t i = count; i-- > 0;) {
    if (!copy[i](ctrl_type)) continue;
    if (ends_the_process(ctrl_type)) Sleep(ending_grace_ms);
    return TRUE;
  }
  return FALSE;
}

// A process that has loaded USER32 gets no log-off or shut-down control event: Windows sends it
// WM_QUERYENDSESSION and WM_ENDSESSION instead, to its top-level windows. A hidden one on a thread
// of its own takes them and runs the handlers as the control event would, so that the server
// stops through the same exit path, within the time Windows grants after WM_ENDSESSION. (A
// message-only window would get neither message: they go to top-level windows.)
constexpr const wchar_t* session_window_class = L"q_velloro_session";
constexpr SIZE_T session_thread_stack = 64 * 1024;

LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    if (wp) (void)on_control((lp & ENDSESSION_LOGOFF) ? ctrl_logoff_event : ctrl_shutdown_event);
    return 0;
  }
  return DefWindowProcW(window, message, wp, lp);
}

DWORD WINAPI session_watch(void*) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc;
  std::memset(&wc, 0, sizeof wc);
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = on_session_message;
  wc.hInstance = instance;
  wc.lpszClassName = session_window_class;
  if (!RegisterClassExW(&wc)) return 1;
  // Top-level and never shown: no taskbar button, no place on the screen.
  HWND window = CreateWindowExW(0, session_window_class, L"q_velloro", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                instance, nullptr);
  if (!window) return 1;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  return 0;
}

void start_session_watch() {
  HANDLE thread = CreateThread(nullptr, session_thread_stack, session_watch, nullptr,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread) CloseHandle(thread);
}

void CALLBACK on_input_signalled(void* raw, BOOLEAN timer_fired) {
  auto* wait = static_cast<console_wait_object*>(raw);
  wait->callback(wait->context, timer_fired != 0);
}

HANDLE handle_of(console_input_t input) { return reinterpret_cast<HANDLE>(input); }

bool reopen(const char* path, const char* mode, FILE* stream) {
  if (!std::freopen(path, mode, stream)) return false;
  (void)_setmode(_fileno(stream), _O_BINARY);
  return true;
}

}  // namespace

void console_take_signals() {
  // Windows has no signals to take: control events reach the handlers on a thread of the system.
  // What is left of taking the console is its encoding and the streams' mode.
  const UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) code_page_at_start.store(before);
  streams_as_bytes();
  selection_mode_off();
}

console_window_t console_window() {
  return reinterpret_cast<console_window_t>(GetConsoleWindow());
}

console_input_t console_std_input() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return reinterpret_cast<console_input_t>(h);
}

bool console_input_is_terminal(console_input_t input) {
  DWORD mode = 0;
  return input && GetConsoleMode(reinterpret_cast<HANDLE>(input), &mode) != 0;
}

bool console_set_title(const char* title) {
  return SetConsoleTitleW(win::widen(title).c_str()) != 0;
}

bool console_alloc() {
  if (!AllocConsole()) return false;
  selection_mode_off();
  return true;
}
bool console_free() { return FreeConsole() != 0; }

bool console_reopen_std_streams() {
  // All three are reopened, whichever of them fails.
  const bool out = reopen("CONOUT$", "wt+", stdout);
  const bool err = reopen("CONOUT$", "wt+", stderr);
  const bool in = reopen("CONIN$", "rt+", stdin);
  return out && err && in;
}

bool console_reopen_std_streams_null() {
  const bool out = reopen("NUL", "w+", stdout);
  const bool err = reopen("NUL", "w+", stderr);
  const bool in = reopen("NUL", "r+", stdin);
  return out && err && in;
}

bool console_set_ctrl_handler(console_ctrl_handler handler, bool add) {
  handler_list& list = handlers();
  std::lock_guard<std::mutex> guard(list.lock);
  if (add) {
    if (!handler || list.count == max_ctrl_handlers) {
      set_last_error(error_invalid_parameter);
      return false;
    }
    if (!list.installed) {
      if (!SetConsoleCtrlHandler(on_control, TRUE)) return false;
      list.installed = true;
      start_session_watch();
    }
    list.entries[list.count++] = handler;
    return true;
  }
  for (size_t i = list.count; i-- > 0;) {
    if (list.entries[i] != handler) continue;
    std::copy(list.entries + i + 1, list.entries + list.count, list.entries + i);
    --list.count;
    return true;
  }
  set_last_error(error_invalid_parameter);
  return false;
}

bool console_read_input(console_input_t input, console_input_record* records, uint32_t capacity,
                        uint32_t* count) {
  *count = 0;
  if (!input) {
    set_last_error(error_invalid_handle);
    return false;
  }
  // ReadConsoleInputW waits for a record when there is none: only what is waiting is read.
  DWORD waiting = 0;
  if (!GetNumberOfConsoleInputEvents(handle_of(input), &waiting)) return false;
  if (waiting == 0) {
    set_last_error(ERROR_NO_MORE_ITEMS);
    return false;
  }
  INPUT_RECORD native[max_records_per_read];
  uint32_t done = 0;
  while (done < capacity && waiting > 0) {
    const DWORD want = std::min<DWORD>({capacity - done, waiting, max_records_per_read});
    DWORD got = 0;
    if (!ReadConsoleInputW(handle_of(input), native, want, &got) || got == 0) break;
    for (DWORD i = 0; i < got; ++i) {
      console_input_record& r = records[done + i];
      r = {};
      r.event_type = native[i].EventType;
      if (native[i].EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& k = native[i].Event.KeyEvent;
      r.key_down = k.bKeyDown != 0;
      r.repeat_count = k.wRepeatCount;
      r.virtual_key = k.wVirtualKeyCode;
      r.character = k.uChar.UnicodeChar;
      r.control_state = k.dwControlKeyState;
    }
    done += got;
    waiting = waiting > got ? waiting - got : 0;
  }
  *count = done;
  return done > 0;
}

bool console_flush_input(console_input_t input) {
  if (!input) {
    set_last_error(error_invalid_handle);
    return false;
  }
  return FlushConsoleInputBuffer(handle_of(input)) != 0;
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
  w->callback = callback;
  w->context = context;
  // The callback runs on the wait thread itself, and the registration stays after each run.
  if (!RegisterWaitForSingleObject(&w->registration, handle_of(input), on_input_signalled, w,
                                   INFINITE, WT_EXECUTEINWAITTHREAD)) {
    const DWORD cause = GetLastError();
    delete w;
    SetLastError(cause);
    return false;
  }
  *wait = w;
  return true;
}

bool console_unregister_wait(console_wait_t wait) {
  if (!wait) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  // INVALID_HANDLE_VALUE: returns only once a callback that is running has returned.
  const bool done = UnregisterWaitEx(wait->registration, INVALID_HANDLE_VALUE) != 0;
  if (done) delete wait;
  return done;
}

// The console's input mode and its output code page are given back.
void console_restore_terminal() {
  if (const UINT before = code_page_at_start.exchange(0)) (void)SetConsoleOutputCP(before);
  if (input_mode_changed.exchange(false)) {
    (void)win::calls().set_console_mode(GetStdHandle(STD_INPUT_HANDLE), input_mode_at_start.load());
  }
}

}  // namespace platform
