// tests/windows/recorder.cpp -- a window that writes down the input it receives, for the
// end-to-end tests of the Windows desktop.
//
//   recorder.exe LOG X Y WIDTH HEIGHT [raw]
//
// Opens a plain window at (X, Y) of WIDTH x HEIGHT and appends one line per event to LOG, written
// through at once so that a test can follow it while the window runs:
//   ready HWND PID               the window exists (HWND in hex)
//   move X Y                     WM_MOUSEMOVE, client coordinates
//   down L|M|R|X1|X2 / up ...    the button messages
//   wheel DELTA MODS             WM_MOUSEWHEEL; MODS the keys held with it (ctrl, shift, alt
//   hwheel DELTA MODS            joined by "+", or "-"), WM_MOUSEHWHEEL likewise
//   key down|up ctrl|shift|alt   key messages of the three modifiers (system key messages too)
//   vk down|up HEX SCAN EXT      key messages of any other key: virtual key, scan code, 1 for an
//                                extended key
//   char HEX                     WM_CHAR: one UTF-16 unit
//   activate 1|0                 WM_ACTIVATE: the window became active or stopped being so (a
//                                click does not activate it)
//   raw abs|rel X Y              with "raw": a motion of raw mouse input (WM_INPUT), received
//                                wherever the cursor is: absolute (normalised) or relative. Under
//                                Wine a process that asks for raw input also turns the X pointer's
//                                own motion into input, so a test that moves the X pointer asks
//                                for it only where it does not.
//   cursor X Y                   GetCursorPos, in screen coordinates, whenever it changed
//   held NAMES                   the buttons and keys the system holds down (GetAsyncKeyState),
//                                whenever that changed: L M R X1 X2 ctrl shift alt, or "-"
// The last two are polled every poll_ms milliseconds.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <windowsx.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr UINT poll_ms = 10;
constexpr UINT_PTR poll_timer = 1;

HANDLE log_file = INVALID_HANDLE_VALUE;

void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  DWORD written = 0;
  WriteFile(log_file, line, static_cast<DWORD>(n), &written, nullptr);
}

struct named_key {
  int vk;
  const char* name;
};
constexpr named_key modifiers[] = {{VK_CONTROL, "ctrl"}, {VK_SHIFT, "shift"}, {VK_MENU, "alt"}};
constexpr named_key held_names[] = {{VK_LBUTTON, "L"},   {VK_MBUTTON, "M"},    {VK_RBUTTON, "R"},
                                    {VK_XBUTTON1, "X1"}, {VK_XBUTTON2, "X2"},  {VK_CONTROL, "ctrl"},
                                    {VK_SHIFT, "shift"}, {VK_MENU, "alt"}};

const char* modifier_name(WPARAM vk) {
  for (const named_key& k : modifiers) {
    if (static_cast<WPARAM>(k.vk) == vk) return k.name;
  }
  return nullptr;
}

// The modifiers held as a wheel message was made: "ctrl+alt", or "-". Control and Shift come
// with the message itself; Alt does not, and is read from this thread's key state, which follows
// the key messages that reached this window (the one in front gets them).
std::string wheel_modifiers(WPARAM wp) {
  WORD keys = GET_KEYSTATE_WPARAM(wp);
  bool down[] = {(keys & MK_CONTROL) != 0, (keys & MK_SHIFT) != 0, (GetKeyState(VK_MENU) & 0x8000) != 0};
  std::string s;
  for (size_t i = 0; i < sizeof down; ++i) {
    if (down[i]) s += (s.empty() ? "" : "+") + std::string(modifiers[i].name);
  }
  return s.empty() ? "-" : s;
}

std::string held_now() {
  std::string s;
  for (const named_key& k : held_names) {
    if (GetAsyncKeyState(k.vk) & 0x8000) s += (s.empty() ? "" : " ") + std::string(k.name);
  }
  return s.empty() ? "-" : s;
}

const char* x_button_name(WPARAM wp) { return GET_XBUTTON_WPARAM(wp) == XBUTTON2 ? "X2" : "X1"; }

POINT last_cursor{INT_MIN, INT_MIN};
std::string last_held = "?";

void poll() {
  POINT p;
  if (GetCursorPos(&p) && (p.x != last_cursor.x || p.y != last_cursor.y)) {
    last_cursor = p;
    record("cursor %ld %ld", p.x, p.y);
  }
  std::string held = held_now();
  if (held != last_held) {
    last_held = held;
    record("held %s", held.c_str());
  }
}

LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_MOUSEMOVE:
      record("move %d %d", GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      return 0;
    case WM_LBUTTONDOWN: record("down L"); return 0;
    case WM_LBUTTONUP: record("up L"); return 0;
    case WM_MBUTTONDOWN: record("down M"); return 0;
    case WM_MBUTTONUP: record("up M"); return 0;
    case WM_RBUTTONDOWN: record("down R"); return 0;
    case WM_RBUTTONUP: record("up R"); return 0;
    case WM_XBUTTONDOWN: record("down %s", x_button_name(wp)); return TRUE;
    case WM_XBUTTONUP: record("up %s", x_button_name(wp)); return TRUE;
    case WM_MOUSEWHEEL:
      record("wheel %d %s", GET_WHEEL_DELTA_WPARAM(wp), wheel_modifiers(wp).c_str());
      return 0;
    case WM_MOUSEHWHEEL:
      record("hwheel %d %s", GET_WHEEL_DELTA_WPARAM(wp), wheel_modifiers(wp).c_str());
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP: {
      bool down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
      if (const char* name = modifier_name(wp)) {
        record("key %s %s", down ? "down" : "up", name);
      } else {
        record("vk %s %02x %02x %d", down ? "down" : "up", static_cast<unsigned>(wp),
               static_cast<unsigned>((lp >> 16) & 0xFF), static_cast<int>((lp >> 24) & 1));
      }
      // Not passed on: Alt alone would open the window menu and hold the input in its loop.
      return 0;
    }
    case WM_CHAR:
      record("char %04x", static_cast<unsigned>(wp));
      return 0;
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == SC_KEYMENU) return 0;
      break;
    case WM_MOUSEACTIVATE:
      // A click does not activate the window: activation shows only what was asked for.
      return MA_NOACTIVATE;
    case WM_ACTIVATE:
      record("activate %d", LOWORD(wp) != WA_INACTIVE ? 1 : 0);
      return 0;
    case WM_INPUT: {
      RAWINPUT raw;
      UINT size = sizeof raw;
      if (GetRawInputData(reinterpret_cast<HRAWINPUT>(lp), RID_INPUT, &raw, &size, sizeof(RAWINPUTHEADER)) !=
              static_cast<UINT>(-1) &&
          raw.header.dwType == RIM_TYPEMOUSE && raw.data.mouse.usButtonFlags == 0) {
        bool absolute = (raw.data.mouse.usFlags & MOUSE_MOVE_ABSOLUTE) != 0;
        record("raw %s %ld %ld", absolute ? "abs" : "rel", raw.data.mouse.lLastX, raw.data.mouse.lLastY);
      }
      break;
    }
    case WM_TIMER:
      if (wp == poll_timer) poll();
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool raw_input = argc == 7 && std::wcscmp(argv[6], L"raw") == 0;
  if (argc != 6 && !raw_input) {
    std::fprintf(stderr, "usage: recorder LOG X Y WIDTH HEIGHT [raw]\n");
    return 2;
  }
  log_file = CreateFileW(argv[1], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log_file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "recorder: cannot open the log (%lu)\n", GetLastError());
    return 1;
  }
  int x = _wtoi(argv[2]), y = _wtoi(argv[3]), width = _wtoi(argv[4]), height = _wtoi(argv[5]);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc;
  std::memset(&wc, 0, sizeof wc);
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"q_recorder";
  if (!RegisterClassExW(&wc)) return 1;
  // A pop-up window: its client area is the whole window, so the geometry is exact.
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"q recorder", WS_POPUP | WS_VISIBLE, x, y, width, height, nullptr,
                           nullptr, instance, nullptr);
  if (!w) return 1;
  UpdateWindow(w);
  if (raw_input) {
    // Raw mouse input wherever the cursor is: how a motion reached the system (as mouse input;
    // placing the cursor directly makes none).
    RAWINPUTDEVICE mouse_device{0x01, 0x02, RIDEV_INPUTSINK, w};
    RegisterRawInputDevices(&mouse_device, 1, sizeof mouse_device);
  }
  SetTimer(w, poll_timer, poll_ms, nullptr);
  record("ready %llx %lu", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(w)), GetCurrentProcessId());
  poll();
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  CloseHandle(log_file);
  return 0;
}
