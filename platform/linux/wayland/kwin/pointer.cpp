// platform/linux/wayland/kwin/pointer.cpp -- motion, buttons, the wheel and the keys through the
// fake input, and the position and metrics the backend keeps.
#include "platform/linux/desktop/wheel.h"
#include "platform/linux/wayland/kwin/desktop.h"

namespace platform::kwin {
namespace {

const wayland::box no_output{};

}  // namespace

const wayland::box& kwin_desktop::primary() const {
  const wayland::output_layout& layout = wayland_.layout();
  return layout.count ? layout.outputs[0] : no_output;
}

// Takes in KWin's events; a new layout puts the pointer back on an output.
void kwin_desktop::read_events() {
  point p;
  if (!layout_watch_.pointer_moved(wayland_, pointer_, &p)) return;
  if (injecting()) {
    place(p.x, p.y);
    wayland_.flush();
  } else {
    pointer_ = p;
  }
}

// Moves the pointer to the layout point nearest to (x, y) and keeps it as the position. Always
// absolute: KWin rounds relative motion to whole pixels on its own terms.
void kwin_desktop::place(int64_t x, int64_t y) {
  pointer_ = wayland::nearest_on_layout(wayland_.layout(), x, y);
  wayland_.move_to(pointer_.x, pointer_.y);
}

void kwin_desktop::mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  read_events();
  if (flags & mouse_move) {
    if (flags & mouse_absolute) {
      point target = wayland::point_from_normalised(wayland::absolute_area(wayland_.layout(), flags), dx, dy);
      place(target.x, target.y);
    } else if (dx != 0 || dy != 0) {
      place(int64_t{pointer_.x} + dx, int64_t{pointer_.y} + dy);
    }
  }
  for (const wayland::button_flag& f : wayland::button_flags) {
    if (!(flags & f.flag)) continue;
    wayland_.button(f.code, f.press);
    held_buttons_.set(f.code, f.press);
  }
  // Away from the user is up on the wheel: a negative vertical axis.
  if (flags & mouse_wheel) wayland_.axis(0, -wheel_notches(&wheel_carry_[0], data));
  if (flags & mouse_hwheel) wayland_.axis(1, wheel_notches(&wheel_carry_[1], data));
  wayland_.flush();
}

void kwin_desktop::keybd_event(uint8_t key, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  int i = wayland::key_index(key);
  if (i < 0) return;
  bool press = !(flags & key_up);
  held_keys_[i] = press;
  wayland_.key(wayland::key_codes[i].evdev, press);
  wayland_.flush();
}

int32_t kwin_desktop::set_cursor_pos(int32_t x, int32_t y) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return 0;
  read_events();
  place(int64_t{x} + primary().left, int64_t{y} + primary().top);
  wayland_.flush();
  return 1;
}

int32_t kwin_desktop::get_cursor_pos(point* p) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable()) return 0;
  read_events();
  p->x = static_cast<int32_t>(int64_t{pointer_.x} - primary().left);
  p->y = static_cast<int32_t>(int64_t{pointer_.y} - primary().top);
  return 1;
}

int32_t kwin_desktop::get_system_metrics(int32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable()) return 0;
  read_events();
  const wayland::box& p = primary();
  wayland::box all = wayland::layout_bounds(wayland_.layout());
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

}  // namespace platform::kwin
