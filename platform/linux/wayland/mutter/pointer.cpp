// platform/linux/wayland/mutter/pointer.cpp -- motion, buttons and the wheel through the session,
// and the position and metrics the backend keeps.
#include <cstdio>
#include <cstdlib>

#include "platform/linux/wayland/mutter/desktop.h"

namespace platform::mutter {
namespace {

// A wheel message carries a 16-bit delta; larger amounts are held to it, so that one command
// can never queue millions of notches.
constexpr int32_t wheel_amount_max = 32767;
constexpr int32_t wheel_amount_min = -32768;
// The axes of NotifyPointerAxisDiscrete; positive steps go down and to the right.
constexpr uint32_t axis_vertical = 0;
constexpr uint32_t axis_horizontal = 1;

// Rounds a * b / c to the nearest integer, halves away from zero (c > 0).
int64_t scale_rounded(int64_t a, int64_t b, int64_t c) {
  int64_t p = a * b;
  int64_t q = p / c;
  int64_t r = p % c;
  if (2 * (r < 0 ? -r : r) >= c) q += (p < 0) ? -1 : 1;
  return q;
}

int32_t clamp32(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

}  // namespace

void mutter_desktop::done() {
  if (usable() && flush(bus_) < 0) dead_ = true;
}

// Places the pointer at layout coordinates, held to the monitors as the desktop holds it.
void mutter_desktop::motion_to(int64_t x, int64_t y) {
  int m = hold_to_monitors(layout_, &x, &y);
  if (m < 0) return;
  int r;
  if (session_.absolute) {
    const monitor& s = layout_.monitors[m];
    r = send_oneway(bus_, remote_desktop_name, session_.path, remote_desktop_session_interface,
                    "NotifyPointerMotionAbsolute", "sdd", session_.streams[m], static_cast<double>(x - s.x),
                    static_cast<double>(y - s.y));
  } else {
    r = send_oneway(bus_, remote_desktop_name, session_.path, remote_desktop_session_interface,
                    "NotifyPointerMotionRelative", "dd", static_cast<double>(x - x_), static_cast<double>(y - y_));
  }
  if (r < 0) dead_ = true;
  x_ = x;
  y_ = y;
}

void mutter_desktop::button(int32_t code, bool press) {
  if (send_oneway(bus_, remote_desktop_name, session_.path, remote_desktop_session_interface, "NotifyPointerButton",
                  "ib", code, press ? 1 : 0) < 0) {
    dead_ = true;
  }
  for (int i = 0; i < held_button_count; ++i) {
    if (held_buttons[i] == code) button_down_[i] = press;
  }
}

// Whole notches; the remainder waits for the next turn the same way.
void mutter_desktop::turn_wheel(int axis, int32_t amount) {
  if (amount == 0) return;
  int32_t a = clamp32(amount, wheel_amount_min, wheel_amount_max);
  int32_t& carry = wheel_carry_[axis];
  if ((carry > 0 && a < 0) || (carry < 0 && a > 0)) carry = 0;
  int32_t total = carry + a;
  int32_t notches = total / wheel_delta;
  carry = total % wheel_delta;
  if (notches == 0) return;
  // The wheel's positive amount is away from the user (up) and to the right.
  int32_t steps = axis == 0 ? -notches : notches;
  if (send_oneway(bus_, remote_desktop_name, session_.path, remote_desktop_session_interface,
                  "NotifyPointerAxisDiscrete", "ui", axis == 0 ? axis_vertical : axis_horizontal, steps) < 0) {
    dead_ = true;
  }
}

void mutter_desktop::mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  if (flags & mouse_move) {
    const monitor& p = layout_.monitors[layout_.primary];
    if (flags & mouse_absolute) {
      // Normalised coordinates address the primary monitor, as the desktop's absolute input does.
      motion_to(p.x + scale_rounded(dx, p.width, absolute_scale), p.y + scale_rounded(dy, p.height, absolute_scale));
    } else if (dx != 0 || dy != 0) {
      motion_to(x_ + dx, y_ + dy);
    }
  }
  for (const button_flag& f : button_flags) {
    if (flags & f.flag) button(f.code, f.press);
  }
  if (flags & mouse_wheel) turn_wheel(0, data);
  if (flags & mouse_hwheel) turn_wheel(1, data);
  done();
}

int32_t mutter_desktop::set_cursor_pos(int32_t x, int32_t y) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return 0;
  const monitor& p = layout_.monitors[layout_.primary];
  motion_to(int64_t{x} + p.x, int64_t{y} + p.y);
  done();
  return usable() ? 1 : 0;
}

int32_t mutter_desktop::get_cursor_pos(point* p) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable()) return 0;
  const monitor& m = layout_.monitors[layout_.primary];
  p->x = static_cast<int32_t>(x_ - m.x);
  p->y = static_cast<int32_t>(y_ - m.y);
  return 1;
}

int32_t mutter_desktop::get_system_metrics(int32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable()) return 0;
  const monitor& p = layout_.monitors[layout_.primary];
  int64_t left = p.x, top = p.y, right = int64_t{p.x} + p.width, bottom = int64_t{p.y} + p.height;
  for (int i = 0; i < layout_.count; ++i) {
    const monitor& s = layout_.monitors[i];
    if (s.x < left) left = s.x;
    if (s.y < top) top = s.y;
    if (int64_t{s.x} + s.width > right) right = int64_t{s.x} + s.width;
    if (int64_t{s.y} + s.height > bottom) bottom = int64_t{s.y} + s.height;
  }
  switch (index) {
    case sm_cxscreen: return p.width;
    case sm_cyscreen: return p.height;
    case sm_xvirtualscreen: return static_cast<int32_t>(left - p.x);
    case sm_yvirtualscreen: return static_cast<int32_t>(top - p.y);
    case sm_cxvirtualscreen: return static_cast<int32_t>(right - left);
    case sm_cyvirtualscreen: return static_cast<int32_t>(bottom - top);
    default: return 0;
  }
}

}  // namespace platform::mutter
