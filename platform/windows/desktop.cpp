// platform/windows/desktop.cpp -- the Win32 desktop's injection: SendInput with what it held, the
// input the system refuses, the interactive desktop that goes away and comes back.
//
// The input layer's flags, keys and metric indexes are the system's own values, so they pass
// through unchanged; the checks below keep it that way.
#include "platform/windows/win32_desktop.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/format.h"
#include "platform/windows/desktop_calls.h"
#include "platform/windows/typing.h"

namespace platform {
namespace {

static_assert(mouse_move == MOUSEEVENTF_MOVE && mouse_absolute == MOUSEEVENTF_ABSOLUTE);
static_assert(mouse_virtual_desk == MOUSEEVENTF_VIRTUALDESK);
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

using win::desktop_table;

// Motion and the buttons, which one input carries together; the two wheels each need an input of
// their own, since an input has one data field.
constexpr uint32_t motion_and_button_flags = mouse_move | mouse_absolute | mouse_virtual_desk | mouse_left_down |
                                             mouse_left_up | mouse_right_down | mouse_right_up | mouse_middle_down |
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

// While the desktop is away (locked, or another desktop shown), injection looks for it again at
// most this often: the look is a system call, and a touchpad sends a hundred motions a second.
constexpr ULONGLONG desktop_look_interval_ms = 1000;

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
// which cutting and rounding both take to that pixel. `size` is that of the primary monitor or
// of the virtual screen, whichever the coordinate is normalised over.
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

// A key goes out with its scan code beside the virtual key: programs that read the scan code
// (games, remote sessions, some keyboard layouts' handling) see the key a keyboard would send.
INPUT key_input(uint8_t key, uint32_t flags) {
  INPUT in;
  std::memset(&in, 0, sizeof in);
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = key;
  in.ki.wScan = static_cast<WORD>(desktop_table().map_virtual_key(key, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = flags & KEYEVENTF_KEYUP;
  return in;
}

// Pixels of the desktop, not the scaled pixels the system shows a program that does not say it
// knows about display scaling: a finger's step is a step of the real pointer, and every monitor is
// reached. The program's manifest says so too; this covers a host that loads the library without
// one. Looked up by name, since older systems lack the calls.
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

void notice(const char* format, ...) Q_PRINTF_FORMAT(1, 2);
void notice(const char* format, ...) {
  auto hook = desktop_notice_hook.load(std::memory_order_acquire);
  if (!hook) return;
  char line[3 * image_path_size + 96];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) hook(line);
}

}  // namespace

namespace win {

bool win32_desktop::desktop_is_there(char* why, size_t room) {
  // A process without an interactive desktop (a service, a locked work station) cannot inject:
  // the system drops its input.
  HDESK input_desktop = desktop_table().open_input_desktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!input_desktop) {
    std::snprintf(why, room, "no interactive desktop (OpenInputDesktop failed: %lu)",
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  desktop_table().close_desktop(input_desktop);
  return true;
}

const char* win32_desktop::open() {
  std::lock_guard<std::mutex> guard(lock_);
  if (opened_) return usable() ? nullptr : reason_;
  opened_ = true;
  if (!desktop_is_there(reason_, sizeof reason_)) {
    off_.store(true, std::memory_order_release);
    last_look_ = desktop_table().tick_count();
    return reason_;
  }
  ask_for_real_pixels();
  real_pixels_asked_ = true;
  return nullptr;
}

bool win32_desktop::ready_to_inject() {
  if (released_.load(std::memory_order_acquire)) return false;
  if (usable()) return true;
  if (!opened_) return false;
  const ULONGLONG now = desktop_table().tick_count();
  if (now - last_look_ < desktop_look_interval_ms) return false;
  last_look_ = now;
  if (!desktop_is_there(reason_, sizeof reason_)) return false;
  if (!real_pixels_asked_) ask_for_real_pixels();
  real_pixels_asked_ = true;
  for (HWND& said : refused_said_) said = nullptr;
  off_.store(false, std::memory_order_release);
  notice(":: synthetic input is on again: the interactive desktop is back");
  return true;
}

HWND win32_desktop::window_under_cursor() {
  POINT pt{0, 0};
  if (!desktop_table().get_cursor_pos(&pt)) return nullptr;
  HWND w = desktop_table().window_from_point(pt);
  HWND root = w ? GetAncestor(w, GA_ROOT) : nullptr;
  return root ? root : w;
}

// The system takes less than it was given when the desktop has gone (locked, the secure desktop
// of a consent prompt) or when the input would reach a window of a process with higher rights;
// it says which in neither the result nor the last error. The first is seen by looking for the
// desktop; the second is said once for each window, with the program that refuses.
void win32_desktop::refused(bool keys) {
  if (!desktop_is_there(reason_, sizeof reason_)) {
    off_.store(true, std::memory_order_release);
    last_look_ = desktop_table().tick_count();
    notice("!! synthetic input is off: %s", reason_);
    return;
  }
  // Keys go to the window in front, the mouse's input to the one under the cursor.
  HWND target = keys ? desktop_table().get_foreground_window() : window_under_cursor();
  if (!target) return;
  for (HWND said : refused_said_) {
    if (said == target) return;
  }
  refused_said_[refused_next_++ % refused_remembered] = target;
  DWORD pid = 0;
  (void)desktop_table().get_window_thread_process_id(target, &pid);
  char path[image_path_size];
  if (process_image_path(pid, path, sizeof path) == 0) std::snprintf(path, sizeof path, "process %lu", pid);
  notice("!! input refused by %s: it runs with higher rights", path);
}

UINT win32_desktop::send(INPUT* inputs, UINT count, bool keys) {
  UINT taken = desktop_table().send_input(count, inputs, sizeof(INPUT));
  if (taken < count) refused(keys);
  return taken;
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
  if (n) (void)desktop_table().send_input(n, inputs, sizeof(INPUT));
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
  if (!ready_to_inject()) return;
  INPUT inputs[3];
  UINT n = 0;
  uint32_t first = flags & motion_and_button_flags;
  // Absolute without a motion means nothing, and the virtual screen nothing without absolute.
  if (!(first & mouse_move)) first &= ~mouse_absolute;
  if (!(first & mouse_absolute)) first &= ~mouse_virtual_desk;
  DWORD x_buttons = 0;
  if (first) {
    if (first & (mouse_x_down | mouse_x_up)) {
      x_buttons = static_cast<DWORD>(data) & (XBUTTON1 | XBUTTON2);
      if (!x_buttons) x_buttons = default_x_button;
    }
    if (first & mouse_absolute) {
      const bool over_virtual = (first & mouse_virtual_desk) != 0;
      dx = pixel_centre(dx, desktop_table().get_system_metrics(over_virtual ? SM_CXVIRTUALSCREEN : SM_CXSCREEN));
      dy = pixel_centre(dy, desktop_table().get_system_metrics(over_virtual ? SM_CYVIRTUALSCREEN : SM_CYSCREEN));
    }
    inputs[n++] = mouse_input(first, dx, dy, x_buttons);
  }
  if (flags & mouse_wheel) inputs[n++] = mouse_input(mouse_wheel, 0, 0, static_cast<DWORD>(clamp_wheel(data)));
  if (flags & mouse_hwheel) inputs[n++] = mouse_input(mouse_hwheel, 0, 0, static_cast<DWORD>(clamp_wheel(data)));
  if (n == 0) return;
  // One call: the inputs enter the system's input stream together, in this order. A press the
  // system did not take is not held.
  UINT taken = send(inputs, n, false);
  if (first && taken > 0) note_buttons(first, x_buttons);
}

void win32_desktop::keybd_event(uint8_t key, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  if (key == 0 || !ready_to_inject()) return;
  INPUT in = key_input(key, flags);
  if (send(&in, 1, true) == 1) held_keys_[key] = !(flags & key_up);
}

void win32_desktop::press_key(uint32_t key, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ready_to_inject()) return;
  INPUT inputs[typing_inputs_per_key];
  uint8_t vk = 0;
  UINT n = typing_key_inputs(key, flags, inputs, &vk);
  if (!n) return;
  // Only what the system took is held.
  UINT taken = send(inputs, n, true);
  for (UINT i = 0; i < taken; ++i) held_keys_[inputs[i].ki.wVk & 0xFF] = !(inputs[i].ki.dwFlags & KEYEVENTF_KEYUP);
}

void win32_desktop::type_text(const uint32_t* text, uint32_t count) {
  constexpr uint32_t chunk = 64;
  std::lock_guard<std::mutex> guard(lock_);
  if (!ready_to_inject()) return;
  INPUT inputs[typing_inputs_per_character * chunk];
  for (uint32_t done = 0; done < count; done += chunk) {
    const uint32_t n = count - done < chunk ? count - done : chunk;
    UINT m = typing_text_inputs(text + done, n, inputs);
    if (m && send(inputs, m, true) < m) return;
  }
}

int32_t win32_desktop::set_foreground_window(window_t window) {
  if (!injecting() || window == 0) return 0;
  return desktop_table().set_foreground_window(reinterpret_cast<HWND>(static_cast<uintptr_t>(window))) ? 1 : 0;
}

}  // namespace win

namespace {

win::win32_desktop* desktop_instance() {
  // Never destroyed: reader threads may still call in while the process exits.
  static win::win32_desktop* d = new win::win32_desktop;
  return d;
}

void release_at_exit() { desktop_instance()->release_held(); }

}  // namespace

desktop_backend* system_desktop() { return desktop_instance(); }

const char* desktop_open() {
  static bool exit_release_arranged = false;
  if (!exit_release_arranged) {
    exit_release_arranged = true;
    std::atexit(release_at_exit);
    desktop_release_hook.store(release_at_exit);
  }
  return desktop_instance()->open();
}

const char* desktop_name() { return desktop_instance()->opened_ok() ? "windows (SendInput)" : nullptr; }

void release_desktop_input() { desktop_instance()->release_held(); }

}  // namespace platform
