// platform/linux/wayland/buttons.h -- the buttons of the mouse_event flags by their evdev codes,
// as every Wayland input path names them, and the record of which a backend holds pressed.
#pragma once

#include <cstdint>

#include "platform/desktop.h"

namespace platform::wayland {

struct button_flag {
  uint32_t flag;
  uint32_t code;
  bool press;
};
constexpr uint32_t btn_left = 0x110, btn_right = 0x111, btn_middle = 0x112, btn_side = 0x113;
// In the order they take effect.
constexpr button_flag button_flags[] = {
    {mouse_left_down, btn_left, true},     {mouse_left_up, btn_left, false},
    {mouse_right_down, btn_right, true},   {mouse_right_up, btn_right, false},
    {mouse_middle_down, btn_middle, true}, {mouse_middle_up, btn_middle, false},
    {mouse_x_down, btn_side, true},        {mouse_x_up, btn_side, false},
};

// The buttons sent pressed and not released since: a bit each, counted from btn_left.
class held_buttons {
 public:
  void set(uint32_t code, bool press) {
    uint32_t bit = 1u << (code - btn_left);
    mask_ = press ? mask_ | bit : mask_ & ~bit;
  }

  // Hands each held button's code to `release`, then holds none.
  template <class Release>
  void release_all(Release release) {
    for (uint32_t i = 0; i < span; ++i) {
      if (mask_ & (1u << i)) release(btn_left + i);
    }
    mask_ = 0;
  }

 private:
  static constexpr uint32_t span = btn_side - btn_left + 1;
  uint32_t mask_ = 0;
};

}  // namespace platform::wayland
