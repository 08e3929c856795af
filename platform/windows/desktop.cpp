// platform/windows/desktop.cpp -- the desktop on Win32: SendInput injection, cursor and screen
// metrics, the window under the cursor, its owner's executable, the foreground window.
//
// The input layer's flags, keys and metric indexes are the system's own values, so they pass
// through unchanged; the checks below keep it that way. Injection takes `lock_`, so that what is
// held and what was sent agree whichever reader thread sends; queries need no lock of ours.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/desktop.h"
#include "platform/windows/typing.h"

namespace platform {
namespace {

static_assert(mouse_move == MOUSEEVENTF_MOVE && mouse_absolute == MOUSEEVENTF_ABSOLUTE);
static_assert(mouse_left_down == MOUSEEVENTF_LEFTDOWN && mouse_left_up == MOUSEEVENTF_LEFTUP);
static_assert(mouse_right_down == MOUSEEVENTF_RIGHTDOWN && mouse_right_up == MOUSEEVENTF_RIGHTUP);
static_assert(mouse_middle_down == MOUSEEVENTF_MIDDLEDOWN && mouse_middle_up == MOUSEEVENTF_MIDDLEUP);
static_assert(mouse_x_down == MOUSEEVENTF_XDOWN && mouse_x_up == MOUSEEVENTF_XUP);
static_assert(mouse_wheel == MOUSEEVENTF_WHEEL && mouse_hwheel == MOUSEEVENTF_HWHEEL);
static_assert(wheel_delta == WHEEL_DELTA && key_up == KEYEVENTF_KEYUP);
static_assert(vk_shift == VK_SHIFT && vk_control == VK_CONTROL && vk_menu == VK_MENU);
static_assert(sm_cxscreen == SM_CXSCREEN && sm_cyscreen == SM_CYSCREEN);
static_assert(sm_xvirtualscreen == SM_XVIRTUALSCREEN && sm_yvirtualscreen == SM_YVIRTUALSCREEN);
static_assert(sm_cxvirtualscreen == SM_CXVIRTUALSCREEN && sm_cyvirtualscreen == SM_CYVIRTUALSCREEN);
static_assert(sizeof(HWND) <= sizeof(window_t));

// The metrics the input layer asks for; any other index answers 0.
constexpr int32_t known_metrics[] = {sm_cxscreen,        sm_cyscreen,        sm_xvirtualscreen,
                                     sm_yvirtualscreen,  sm_cxvirtualscreen, sm_cyvirtualscreen};

// Motion and the buttons, which one input carries together; the two wheels each need an input of
// their own, since an input has one data field.
constexpr uint32_t motion_and_button_flags = mouse_move | mouse_absolute | mouse_left_down | mouse_left_up |
                                             mouse_right_down | mouse_right_up | mouse_middle_down |
                                             mouse_middle_up | mouse_x_down | mouse_x_up;

// The buttons and the flags that press and release them, in the order they take effect. The
// extended buttons say which one in the data field; the input layer's "extended button" with
// data 0 is the first of them.
struct button_flag {
  uint32_t down;
  uint32_t up;
  uint32_t held_bit;
};
constexpr uint32_t held_left = 1, held_right = 2, held_middle = 4, held_x1 = 8, held_x2 = 16;
constexpr button_flag plain_buttons[] = {
    {mouse_left_down, mouse_left_up, held_left},
    {mouse_right_down, mouse_right_up, held_right},
    {mouse_middle_down, mouse_middle_up, held_middle},
};
constexpr DWORD default_x_button = XBUTTON1;

// A wheel message carries a 16-bit signed delta: a larger amount would wrap round and turn the
// wheel the other way, so it is held to the range.
constexpr int32_t wheel_amount_max = 32767;
constexpr int32_t wheel_amount_min = -32768;

// OpenProcess rights for reading another process's executable path.
constexpr DWORD image_query_rights = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

// Room for the path in UTF-8: up to three bytes per UTF-16 unit (a surrogate pair, two units,
// takes four).
constexpr int utf8_path_room = 3 * image_path_size + 1;

int64_t clamp32(int64_t v) { return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v); }

// a * b / c rounded to the nearest integer, halves away from zero (c > 0).
int64_t scale_rounded(int64_t a, int64_t b, int64_t c) {
  int64_t p = a * b, q = p / c, r = p % c;
  if (2 * (r < 0 ? -r : r) >= c) q += p < 0 ? -1 : 1;
  return q;
}

// The system turns a normalised coordinate into a pixel by cutting off the fraction, so a value
// rounded to the nearest (as the input layer makes them) lands one pixel short about half the
// time, and a step of one pixel to the right or down could then never move the pointer. The
// pixel meant is found again and sent as the normalised value of its centre (just below it),
// which cutting and rounding both take to that pixel. `size` is the primary monitor's.
int32_t pixel_centre(int32_t normalised, int32_t size) {
  if (size <= 0) return normalised;
  int64_t pixel = scale_rounded(normalised, size, absolute_scale);
  int64_t num = (2 * pixel + 1) * absolute_scale - 1, den = 2 * int64_t{size};
  int64_t q = num / den;
  if (num % den != 0 && num < 0) --q;
  return static_cast<int32_t>(clamp32(q));
}

int32_t clamp_wheel(int32_t v) {
  return v < wheel_amount_min ? wheel_amount_min : (v > wheel_amount_max ? wheel_amount_max : v);
}

HWND to_hwnd(window_t w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w)); }
window_t to_window(HWND h) { return static_cast<window_t>(reinterpret_cast<uintptr_t>(h)); }

INPUT mouse_input(uint32_t flags, int32_t dx, int32_t dy, DWORD data) {
  INPUT in;
  std::memset(&in, 0, sizeof in);
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return in;
}

INPUT key_input(uint8_t key, uint32_t flags) {
  INPUT in;
  std::memset(&in, 0, sizeof in);
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = key;
  in.ki.wScan = 0;
  in.ki.dwFlags = flags & KEYEVENTF_KEYUP;
  return in;
}

// Cuts UTF-8 text of `n` bytes to at most `room` bytes without splitting a character.
int utf8_cut(const char* s, int n, int room) {
  if (n <= room) return n;
  int cut = room;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Pixels of the desktop, not the scaled pixels the system shows a program that does not say it
// knows about display scaling: a finger's step is a step of the real pointer, and every monitor is
// reached. Looked up by name, since older systems lack the calls.
void ask_for_real_pixels() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return;
  using set_context_fn = BOOL(WINAPI*)(HANDLE);
  using set_aware_fn = BOOL(WINAPI*)();
  auto set_context = reinterpret_cast<set_context_fn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  // The per-monitor context, second version.
  if (set_context && set_context(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) return;
  auto set_aware = reinterpret_cast<set_aware_fn>(reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDPIAware")));
  if (set_aware) set_aware();
}

class win32_desktop final : public desktop_backend {
 public:
  const char* open();
  bool opened_ok() { return opened_ && usable(); }
  void release_held();

  void mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) override;
  void keybd_event(uint8_t key, uint32_t flags) override;
  int32_t set_cursor_pos(int32_t x, int32_t y) override;
  int32_t get_cursor_pos(point* p) override;
  int32_t get_system_metrics(int32_t index) override;
  window_t window_from_point(point p) override;
  window_t get_ancestor_root(window_t window) override;
  uint32_t get_window_process_id(window_t window) override;
  uint32_t process_image_path(uint32_t pid, char* path, uint32_t size) override;
  window_t get_foreground_window() override;
  int32_t set_foreground_window(window_t window) override;
  void press_key(uint32_t key, uint32_t flags) override;
  void type_text(const uint32_t* text, uint32_t count) override;

 private:
  bool usable() const { return !off_.load(std::memory_order_acquire); }
  bool injecting() const { return usable() && !released_.load(std::memory_order_acquire); }
  void note_buttons(uint32_t flags, DWORD x_buttons);
  void send(INPUT* inputs, UINT count) { (void)SendInput(count, inputs, sizeof(INPUT)); }

  std::mutex lock_;
  std::atomic<bool> off_{false};       // no interactive desktop: nothing is sent or asked
  std::atomic<bool> released_{false};  // held input was let go for the exit: inject nothing more
  bool opened_ = false;
  uint32_t held_buttons_ = 0;
  bool held_keys_[256] = {};
  char reason_[160] = {};
};

void release_at_exit() { release_desktop_input(); }

const char* win32_desktop::open() {
  std::lock_guard<std::mutex> guard(lock_);
  if (opened_) return usable() ? nullptr : reason_;
  opened_ = true;
  // A process without an interactive desktop (a service, a locked work station) cannot inject:
  // the system drops its input without a word, so say it once here.
  HDESK input_desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!input_desktop) {
    std::snprintf(reason_, sizeof reason_, "no interactive desktop (OpenInputDesktop failed: %lu)",
                  static_cast<unsigned long>(GetLastError()));
    off_.store(true, std::memory_order_release);
    return reason_;
  }
  CloseDesktop(input_desktop);
  ask_for_real_pixels();
  std::atexit(release_at_exit);
  desktop_release_hook.store(release_at_exit);
  return nullptr;
}

void win32_desktop::release_held() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) {
    released_.store(true, std::memory_order_release);
    return;
  }
  INPUT inputs[5 + 256];
  UINT n = 0;
  for (const button_flag& b : plain_buttons) {
    if (held_buttons_ & b.held_bit) inputs[n++] = mouse_input(b.up, 0, 0, 0);
  }
  if (held_buttons_ & held_x1) inputs[n++] = mouse_input(mouse_x_up, 0, 0, XBUTTON1);
  if (held_buttons_ & held_x2) inputs[n++] = mouse_input(mouse_x_up, 0, 0, XBUTTON2);
  for (int k = 0; k < 256; ++k) {
    if (held_keys_[k]) inputs[n++] = key_input(static_cast<uint8_t>(k), key_up);
    held_keys_[k] = false;
  }
  held_buttons_ = 0;
  if (n) send(inputs, n);
  released_.store(true, std::memory_order_release);
}

// Follows the presses and releases of one input, in the order the system carries them out.
void win32_desktop::note_buttons(uint32_t flags, DWORD x_buttons) {
  for (const button_flag& b : plain_buttons) {
    if (flags & b.down) held_buttons_ |= b.held_bit;
    if (flags & b.up) held_buttons_ &= ~b.held_bit;
  }
  uint32_t x_bits = ((x_buttons & XBUTTON1) ? held_x1 : 0) | ((x_buttons & XBUTTON2) ? held_x2 : 0);
  if (flags & mouse_x_down) held_buttons_ |= x_bits;
  if (flags & mouse_x_up) held_buttons_ &= ~x_bits;
}

void win32_desktop::mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  INPUT inputs[3];
  UINT n = 0;
  uint32_t first = flags & motion_and_button_flags;
  // Absolute without a motion means nothing; it goes only with one.
  if (!(first & mouse_move)) first &= ~mouse_absolute;
  if (first) {
    DWORD x_buttons = 0;
    if (first & (mouse_x_down | mouse_x_up)) {
      x_buttons = static_cast<DWORD>(data) & (XBUTTON1 | XBUTTON2);
      if (!x_buttons) x_buttons = default_x_button;
    }
    if ((first & mouse_absolute) && (first & mouse_move)) {
      dx = pixel_centre(dx, GetSystemMetrics(SM_CXSCREEN));
      dy = pixel_centre(dy, GetSystemMetrics(SM_CYSCREEN));
    }
    inputs[n++] = mouse_input(first, dx, dy, x_buttons);
    note_buttons(first, x_buttons);
  }
  if (flags & mouse_wheel) inputs[n++] = mouse_input(mouse_wheel, 0, 0, static_cast<DWORD>(clamp_wheel(data)));
  if (flags & mouse_hwheel) inputs[n++] = mouse_input(mouse_hwheel, 0, 0, static_cast<DWORD>(clamp_wheel(data)));
  // One call: the inputs enter the system's input stream together, in this order.
  if (n) send(inputs, n);
}

void win32_desktop::keybd_event(uint8_t key, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting() || key == 0) return;
  INPUT in = key_input(key, flags);
  send(&in, 1);
  held_keys_[key] = !(flags & key_up);
}

void win32_desktop::press_key(uint32_t key, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  INPUT inputs[typing_inputs_per_key];
  uint8_t vk = 0;
  UINT n = typing_key_inputs(key, flags, inputs, &vk);
  if (!n) return;
  send(inputs, n);
  for (UINT i = 0; i < n; ++i) held_keys_[inputs[i].ki.wVk & 0xFF] = !(inputs[i].ki.dwFlags & KEYEVENTF_KEYUP);
}

void win32_desktop::type_text(const uint32_t* text, uint32_t count) {
  constexpr uint32_t chunk = 64;
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  INPUT inputs[typing_inputs_per_character * chunk];
  for (uint32_t done = 0; done < count; done += chunk) {
    const uint32_t n = count - done < chunk ? count - done : chunk;
    UINT m = typing_text_inputs(text + done, n, inputs);
    if (m) send(inputs, m);
  }
}

int32_t win32_desktop::set_cursor_pos(int32_t x, int32_t y) {
  if (!injecting()) return 0;
  return SetCursorPos(x, y) ? 1 : 0;
}

int32_t win32_desktop::get_cursor_pos(point* p) {
  if (!usable()) return 0;
  POINT pt;
  if (!GetCursorPos(&pt)) return 0;
  p->x = pt.x;
  p->y = pt.y;
  return 1;
}

int32_t win32_desktop::get_system_metrics(int32_t index) {
  if (!usable()) return 0;
  for (int32_t known : known_metrics) {
    if (known == index) return GetSystemMetrics(index);
  }
  return 0;
}

window_t win32_desktop::window_from_point(point p) {
  if (!usable()) return 0;
  POINT pt{p.x, p.y};
  return to_window(WindowFromPoint(pt));
}

window_t win32_desktop::get_ancestor_root(window_t window) {
  if (!usable() || window == 0) return 0;
  return to_window(GetAncestor(to_hwnd(window), GA_ROOT));
}

uint32_t win32_desktop::get_window_process_id(window_t window) {
  if (!usable() || window == 0) return 0;
  DWORD pid = 0;
  (void)GetWindowThreadProcessId(to_hwnd(window), &pid);
  return pid;
}

uint32_t win32_desktop::process_image_path(uint32_t pid, char* path, uint32_t size) {
  if (size == 0) return 0;
  path[0] = 0;
  if (!usable() || pid == 0) return 0;
  HANDLE process = OpenProcess(image_query_rights, FALSE, pid);
  if (!process) return 0;
  wchar_t wide[image_path_size];
  // Older systems leave a cut path without its NUL: the count bounds it.
  DWORD units = K32GetModuleFileNameExW(process, nullptr, wide, image_path_size);
  CloseHandle(process);
  if (units == 0 || units > image_path_size) return 0;
  if (units == image_path_size) --units;
  wide[units] = 0;
  char utf8[utf8_path_room];
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), utf8, utf8_path_room - 1, nullptr,
                                  nullptr);
  if (bytes <= 0) return 0;
  int n = utf8_cut(utf8, bytes, static_cast<int>(size - 1));
  std::memcpy(path, utf8, static_cast<size_t>(n));
  path[n] = 0;
  return static_cast<uint32_t>(n);
}

window_t win32_desktop::get_foreground_window() {
  if (!usable()) return 0;
  return to_window(GetForegroundWindow());
}

int32_t win32_desktop::set_foreground_window(window_t window) {
  if (!injecting() || window == 0) return 0;
  return SetForegroundWindow(to_hwnd(window)) ? 1 : 0;
}

win32_desktop* desktop_instance() {
  // Never destroyed: reader threads may still call in while the process exits.
  static win32_desktop* d = new win32_desktop;
  return d;
}

}  // namespace

desktop_backend* system_desktop() { return desktop_instance(); }

const char* desktop_open() { return desktop_instance()->open(); }

const char* desktop_name() { return desktop_instance()->opened_ok() ? "windows (SendInput)" : nullptr; }

void release_desktop_input() { desktop_instance()->release_held(); }

}  // namespace platform
