// platform/linux/wayland/mutter/monitors.h -- mutter's monitor layout.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>

#include "platform/linux/wayland/layout.h"
#include "platform/linux/wayland/mutter/bus.h"

namespace platform::mutter {

// The monitors as the Wayland backends' layout (the primary first), each with the connector of
// the first physical monitor it shows, which ScreenCast records it by.
struct layout {
  wayland::output_layout outputs;
  char connectors[wayland::max_outputs][path_size];
};

// Reads the current layout from DisplayConfig.GetCurrentState. 0, or negative errno (with a
// reason in `why`) when mutter did not answer or showed no monitor.
int read_layout(sd_bus* bus, layout* out, char* why, size_t why_size);

// The same from GetCurrentState's answer, read from where it stands.
int parse_layout(sd_bus_message* reply, layout* out, char* why, size_t why_size);

// The monitor that holds `p`, or -1.
int output_at(const wayland::output_layout& l, point p);

}  // namespace platform::mutter
