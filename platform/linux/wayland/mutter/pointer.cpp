// platform/linux/wayland/mutter/pointer.cpp -- motion, buttons and the wheel through the session,
// and the position and metrics the backend keeps.
#include "platform/linux/desktop/wheel.h"
#include "platform/linux/wayland/mutter/desktop.h"

namespace platform::mutter {
namespace {

// The axes of NotifyPointerAxisDiscrete; positive steps go down and to the right.
constexpr uint32_t axis_vertical = 0;
constexpr uint32_t axis_horizontal = 1;

}  // namespace

void mutter_desktop::done() {
  if (usable() && flush(bus_) < 0) dead_ = true;
}

// Places the pointer at layout coordinates, held to the monitors as the desktop holds it.
void mutter_desktop::motion_to(int64_t x, int64_t y) {
  point to = wayland::nearest_on_layout(layout_.outputs, x, y);
  int m = output_at(layout_.outputs, to);
  if (m < 0) return;
  int r;
  if (session_.absolute) {
    // A stream's coordinates are those of its monitor.
    const wayland::box& o = layout_.outputs.outputs[m];
    r = send_oneway(bus_, remote_desktop_name, session_.path, remote_desktop_session_interface,
                    "NotifyPointerMotionAbsolute", "sdd", session_.streams[m], static_cast<double>(to.x - o.left),
                    static_cast<double>(to.y - o.top));
  } else {
    r = send_oneway(bus_, remote_desktop_name, session_.path, remote_desktop_session_interface,
                    "NotifyPointerMotionRelative", "dd", static_cast<double>(int64_t{to.x} - pointer_.x),
                    static_cast<double>(int64_t{to.y} - pointer_.y));
  }
  if (r < 0) dead_ = true;
  pointer_ = to;
}

void mutter_desktop::button(uint32_t code, bool press) {
  if (send_oneway(bus_, remote_desktop_name, session_.path, remote_desktop_session_interface, "NotifyPointerButton",
                  "ib", static_cast<int32_t>(code), press ? 1 : 0) < 0) {
    dead_ = true;
  }
  held_buttons_.set(code, press);
}

// Whole notches; the remainder waits for the next turn the same way.
void mutter_desktop::turn_wheel(int axis, int32_t amount) {
  int32_t notches = wheel_notches(&wheel_carry_[axis], amount);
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
    if (flags & mouse_absolute) {
      // Normalised coordinates address the virtual screen with its flag, else the primary
      // monitor, as the desktop's absolute input does.
      point to = wayland::point_from_normalised(wayland::absolute_area(layout_.outputs, flags), dx, dy);
      motion_to(to.x, to.y);
    } else if (dx != 0 || dy != 0) {
      motion_to(int64_t{pointer_.x} + dx, int64_t{pointer_.y} + dy);
    }
  }
  for (const wayland::button_flag& f : wayland::button_flags) {
    if (flags & f.flag) button(f.code, f.press);
  }
  if (flags & mouse_wheel) turn_wheel(0, data);
  if (flags & mouse_hwheel) turn_wheel(1, data);
  done();
}

int32_t mutter_desktop::set_cursor_pos(int32_t x, int32_t y) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return 0;
  motion_to(int64_t{x} + primary().left, int64_t{y} + primary().top);
  done();
  return usable() ? 1 : 0;
}

int32_t mutter_desktop::get_cursor_pos(point* p) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable()) return 0;
  p->x = static_cast<int32_t>(int64_t{pointer_.x} - primary().left);
  p->y = static_cast<int32_t>(int64_t{pointer_.y} - primary().top);
  return 1;
}

int32_t mutter_desktop::get_system_metrics(int32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable()) return 0;
  const wayland::box& p = primary();
  wayland::box all = wayland::layout_bounds(layout_.outputs);
  switch (index) {
    case sm_cxscreen: return p.width;
    case sm_cyscreen: return p.height;
    case sm_xvirtualscreen: return static_cast<int32_t>(int64_t{all.left} - p.left);
    case sm_yvirtualscreen: return static_cast<int32_t>(int64_t{all.top} - p.top);
    case sm_cxvirtualscreen: return all.width;
    case sm_cyvirtualscreen: return all.height;
    default: return 0;
  }
}

}  // namespace platform::mutter
