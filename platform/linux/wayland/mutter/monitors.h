// platform/linux/wayland/mutter/monitors.h -- mutter's monitor layout, and where a point falls
// on it.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>

#include "platform/linux/wayland/mutter/bus.h"

namespace platform::mutter {

// Enough for any desk; further monitors are left out.
constexpr int max_monitors = 8;

// One logical monitor in the layout's coordinates (mutter's: the layout's top-left is 0, 0).
struct monitor {
  char connector[path_size];  // the first physical monitor it shows, for ScreenCast
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  bool primary;
};

struct layout {
  monitor monitors[max_monitors];
  int count;
  int primary;  // index into monitors
};

// Reads the current layout from DisplayConfig.GetCurrentState. 0, or negative errno (with a
// reason in `why`) when mutter did not answer or showed no monitor.
int read_layout(sd_bus* bus, layout* out, char* why, size_t why_size);

// The monitor that holds (x, y), or -1.
int monitor_at(const layout& l, int64_t x, int64_t y);

// (x, y) held to the monitors: itself when a monitor holds it, else the nearest point of the
// nearest monitor, which is how the desktop keeps its pointer on them. Returns that monitor.
int hold_to_monitors(const layout& l, int64_t* x, int64_t* y);

}  // namespace platform::mutter
