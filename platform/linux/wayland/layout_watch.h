// platform/linux/wayland/layout_watch.h -- the compositor's news taken in while a backend works:
// its events read at most once per event_read_interval (a motion asks for the metrics six times),
// and where the pointer the backend keeps must go when the output layout changed under it.
//
// Not thread-safe: the desktop's lock serialises every call, as for the link itself.
#pragma once

#include <chrono>

#include "platform/desktop.h"
#include "platform/linux/wayland/display_link.h"

namespace platform::wayland {

// How stale the output layout may be at most, beyond the next call.
constexpr std::chrono::milliseconds event_read_interval{1};

class layout_watch {
 public:
  // The link's layout as it is now counts as seen (at open, before the pointer is first placed).
  void seen(const display_link& link) { layout_count_ = link.layout().count; }

  // Reads the link's events unless they were read within event_read_interval. True, with `*to`,
  // when the pointer kept at `at` must be placed again: it is off every output now (`*to` is the
  // nearest point on one), or the outputs changed (`*to` may then be `at` itself).
  bool pointer_moved(display_link& link, point at, point* to);

 private:
  std::chrono::steady_clock::time_point last_read_{};
  int layout_count_ = 0;
};

}  // namespace platform::wayland
