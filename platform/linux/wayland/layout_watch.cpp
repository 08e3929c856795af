// platform/linux/wayland/layout_watch.cpp -- the rate-limited read and the pointer's place after it.
#include "platform/linux/wayland/layout_watch.h"

namespace platform::wayland {

bool layout_watch::pointer_moved(display_link& link, point at, point* to) {
  auto now = std::chrono::steady_clock::now();
  if (now - last_read_ < event_read_interval) return false;
  last_read_ = now;
  link.read_events();
  const output_layout& layout = link.layout();
  *to = nearest_on_layout(layout, at.x, at.y);
  if (to->x == at.x && to->y == at.y && layout_count_ == layout.count) return false;
  layout_count_ = layout.count;
  return true;
}

}  // namespace platform::wayland
