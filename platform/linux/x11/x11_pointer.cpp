// platform/linux/x11/x11_pointer.cpp -- the pointer through XTest: motion, buttons and the wheel,
// and the cursor's position.
#include "platform/linux/x11/x11_desktop.h"

#include <X11/extensions/XTest.h>

namespace platform::x11 {
namespace {

// Buttons of the X pointer for the mouse_event flags, in the order they take effect.
struct button_flag {
  uint32_t flag;
  unsigned button;
  bool press;
};
constexpr button_flag button_flags[] = {
    {mouse_left_down, 1, true},   {mouse_left_up, 1, false},
    {mouse_right_down, 3, true},  {mouse_right_up, 3, false},
    {mouse_middle_down, 2, true}, {mouse_middle_up, 2, false},
    {mouse_x_down, 8, true},      {mouse_x_up, 8, false},
};

// Wheel buttons: one click per wheel_delta. Index 0 vertical, 1 horizontal.
struct wheel_axis {
  unsigned positive;  // away from the user / to the right
  unsigned negative;
};
constexpr wheel_axis wheel_axes[2] = {{4, 5}, {7, 6}};
// A wheel message carries a 16-bit delta; larger amounts are held to it, so that one command
// can never queue millions of clicks.
constexpr int32_t wheel_amount_max = 32767;
constexpr int32_t wheel_amount_min = -32768;

}  // namespace

// Places the pointer at root coordinates, held to the monitors as the desktop holds it.
void x11_desktop::motion_to(int64_t x, int64_t y) {
  int32_t cx = clamp32(x, virtual_.left, int64_t{virtual_.left} + virtual_.width - 1);
  int32_t cy = clamp32(y, virtual_.top, int64_t{virtual_.top} + virtual_.height - 1);
  XTestFakeMotionEvent(dpy_, screen_, cx, cy, CurrentTime);
}

void x11_desktop::button(unsigned b, bool press) {
  XTestFakeButtonEvent(dpy_, b, press ? True : False, CurrentTime);
  if (b <= max_button) {
    if (press) {
      held_buttons_ |= 1u << b;
    } else {
      held_buttons_ &= ~(1u << b);
    }
  }
}

// Whole clicks of the axis's buttons; the remainder waits for the next turn the same way.
void x11_desktop::turn_wheel(int axis, int32_t amount) {
  if (amount == 0) return;
  int32_t a = clamp32(amount, wheel_amount_min, wheel_amount_max);
  int32_t& carry = wheel_carry_[axis];
  if ((carry > 0 && a < 0) || (carry < 0 && a > 0)) carry = 0;
  int32_t total = carry + a;
  int32_t clicks = total / wheel_delta;
  carry = total % wheel_delta;
  unsigned b = clicks > 0 ? wheel_axes[axis].positive : wheel_axes[axis].negative;
  for (int32_t i = clicks < 0 ? -clicks : clicks; i > 0; --i) {
    XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
  }
}

void x11_desktop::mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!injecting()) return;
  if (flags & mouse_move) {
    if (flags & mouse_absolute) {
      read_pending_events();
      // Normalised coordinates address the primary monitor, as the desktop's absolute input does.
      motion_to(primary_.left + scale_rounded(dx, primary_.width, absolute_scale),
                primary_.top + scale_rounded(dy, primary_.height, absolute_scale));
    } else {
      XTestFakeRelativeMotionEvent(dpy_, dx, dy, CurrentTime);
    }
  }
  for (const button_flag& f : button_flags) {
    if (flags & f.flag) button(f.button, f.press);
  }
  if (flags & mouse_wheel) turn_wheel(0, data);
  if (flags & mouse_hwheel) turn_wheel(1, data);
  XFlush(dpy_);
}

int32_t x11_desktop::set_cursor_pos(int32_t x, int32_t y) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!injecting()) return 0;
  read_pending_events();
  motion_to(int64_t{x} + primary_.left, int64_t{y} + primary_.top);
  XFlush(dpy_);
  return 1;
}

int32_t x11_desktop::get_cursor_pos(point* p) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!usable()) return 0;
  Window r, child = None;
  int rx, ry, wx, wy;
  unsigned mask;
  if (!XQueryPointer(dpy_, root_, &r, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
  if (!usable()) return 0;
  read_pending_events();
  pointer_call_ = calls_;
  pointer_x_ = rx;
  pointer_y_ = ry;
  pointer_child_ = child;
  p->x = rx - primary_.left;
  p->y = ry - primary_.top;
  return 1;
}

}  // namespace platform::x11
