// platform/linux/wayland/us_layout.h -- the characters a US keyboard types, by evdev code and
// Shift, for the Wayland keyboards that take key codes and type with the session's layout.
#pragma once

#include <cstdint>

namespace platform::wayland {

struct us_key {
  uint32_t evdev = 0;
  bool shift = false;
};

// The key (and Shift) that types `code_point` on a US layout: printable ASCII only; evdev 0 for
// the rest.
us_key us_layout_key(uint32_t code_point);

}  // namespace platform::wayland
