// platform/linux/x11/x11_pointer.cpp -- the pointer through XTest: motion, buttons and the wheel,
// and the cursor's position.
#include "platform/linux/x11/x11_desktop.h"

#include <X11/extensions/XTest.h>

#include "platform/linux/desktop/wheel.h"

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

// A plain step announced on this thread (plain_step_ahead) and the point its cursor read was
// answered with from the kept position, in root coordinates. Per thread: readers interleave.
struct plain_step {
  bool announced = false;
  bool answered = false;
  int32_t dx = 0, dy = 0;
  int32_t from_x = 0, from_y = 0;
};
thread_local plain_step this_thread_step;

// The injections of this thread wait for the end of its batch (begin_batch .. end_batch).
thread_local bool this_thread_batched = false;
thread_local bool this_thread_unsent = false;

}  // namespace

// Places the pointer at root coordinates, held to the monitors as the desktop holds it.
void x11_desktop::motion_to(int64_t x, int64_t y) {
  int32_t cx = clamp32(x, virtual_.left, int64_t{virtual_.left} + virtual_.width - 1);
  int32_t cy = clamp32(y, virtual_.top, int64_t{virtual_.top} + virtual_.height - 1);
  XTestFakeMotionEvent(dpy_, screen_, cx, cy, CurrentTime);
  kept_known_ = true;
  keep_position(cx, cy);
}

// A motion to root (x, y): relative when it is the plain step this thread's cursor read was
// answered for from the kept position, else absolute. The relative motion starts from where the
// pointer really is, should anything else have moved it since it was last seen; the X server
// holds it to the screen, which is then the monitors' union (else the read was asked).
void x11_desktop::move_to(int64_t x, int64_t y) {
  plain_step& s = this_thread_step;
  bool plain = s.answered && x - s.from_x == s.dx && y - s.from_y == s.dy && virtual_covers_root();
  s.answered = false;
  if (!plain) {
    motion_to(x, y);
    return;
  }
  XTestFakeRelativeMotionEvent(dpy_, s.dx, s.dy, CurrentTime);
  step_position(s.dx, s.dy);
}

// The position the pointer has after our own motion, as far as we know.
void x11_desktop::keep_position(int64_t x, int64_t y) {
  kept_x_ = clamp32(x, virtual_.left, int64_t{virtual_.left} + virtual_.width - 1);
  kept_y_ = clamp32(y, virtual_.top, int64_t{virtual_.top} + virtual_.height - 1);
}

void x11_desktop::step_position(int32_t dx, int32_t dy) {
  if (kept_known_) keep_position(int64_t{kept_x_} + dx, int64_t{kept_y_} + dy);
}

// Sends what was injected, or leaves it for the end of this thread's batch.
void x11_desktop::injected() {
  if (this_thread_batched) {
    this_thread_unsent = true;
  } else {
    XFlush(dpy_);
  }
}

void x11_desktop::begin_batch() {
  this_thread_batched = true;
}

void x11_desktop::end_batch() {
  this_thread_batched = false;
  if (!this_thread_unsent) return;
  this_thread_unsent = false;
  std::lock_guard<std::mutex> guard(lock_);
  if (usable()) XFlush(dpy_);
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
  int32_t clicks = wheel_notches(&wheel_carry_[axis], amount);
  if (clicks == 0) return;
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
      // Normalised coordinates address the virtual screen with its flag, else the primary
      // monitor, as the desktop's absolute input does.
      const rect& over = (flags & mouse_virtual_desk) ? virtual_ : primary_;
      move_to(over.left + scale_rounded(dx, over.width, absolute_scale),
              over.top + scale_rounded(dy, over.height, absolute_scale));
    } else {
      XTestFakeRelativeMotionEvent(dpy_, dx, dy, CurrentTime);
      step_position(dx, dy);
    }
  }
  for (const button_flag& f : button_flags) {
    if (flags & f.flag) button(f.button, f.press);
  }
  if (flags & mouse_wheel) turn_wheel(0, data);
  if (flags & mouse_hwheel) turn_wheel(1, data);
  injected();
}

int32_t x11_desktop::set_cursor_pos(int32_t x, int32_t y) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!injecting()) return 0;
  read_pending_events();
  move_to(int64_t{x} + primary_.left, int64_t{y} + primary_.top);
  injected();
  return 1;
}

void x11_desktop::plain_step_ahead(int32_t dx, int32_t dy) {
  plain_step& s = this_thread_step;
  s.announced = true;
  s.dx = dx;
  s.dy = dy;
}

// The pointer's position: asked of the X server, or for a plain step announced just before, the
// one kept, when it is known and the screen is the monitors' union (the X server then holds a
// relative motion where the desktop would).
int32_t x11_desktop::get_cursor_pos(point* p) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  plain_step& s = this_thread_step;
  bool announced = s.announced;
  s.announced = false;
  s.answered = false;
  if (!usable()) return 0;
  read_pending_events();
  if (announced && kept_known_ && virtual_covers_root()) {
    s.answered = true;
    s.from_x = kept_x_;
    s.from_y = kept_y_;
    p->x = kept_x_ - primary_.left;
    p->y = kept_y_ - primary_.top;
    return 1;
  }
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
  kept_known_ = true;
  kept_x_ = rx;
  kept_y_ = ry;
  p->x = rx - primary_.left;
  p->y = ry - primary_.top;
  return 1;
}

}  // namespace platform::x11
