// input/q_mouse.h -- a slot's input state: the window under the cursor, its profile, accumulators;
// and the window tracking and scrolling that use it.
#pragma once
#include <cstdint>

#include "platform/desktop.h"

using platform::vk_control;
using platform::vk_menu;
using platform::vk_shift;

// Every slot's own; touched only by the slot's reader thread. Kept across connections.
struct Q_MOUSE {
  platform::window_t target_window = 0;
  int32_t scroll_div_x = 64;
  int32_t scroll_div_y = 64;
  int32_t scroll_mul_x = 64;
  int32_t scroll_mul_y = 64;
  int32_t scroll_acc_x = 0;  // wheel units accumulated, not yet injected
  int32_t scroll_acc_y = 0;
  int32_t scroll_min_x = 0;  // inject once an accumulator's magnitude reaches it
  int32_t scroll_min_y = 0;
  uint8_t no_raise = 0;
  uint8_t raise_pending = 0; // the desktop refused to raise target_window: asked again next time
  uint8_t hscroll_key = 0;   // 0: the horizontal wheel; else held while the vertical wheel turns
  uint8_t zoom_key = vk_control;
  // Buttons this slot's client has pressed and not released, one bit per button; released for
  // it when its connection ends (release_held_buttons).
  uint8_t held_buttons = 0;
  // Keys a `key` command holds, in the order pressed (modifiers, then the key); released for it
  // when its connection ends (release_held_keys).
  static constexpr uint32_t max_held_keys = 5;
  uint32_t held_keys[max_held_keys] = {};
  uint8_t held_key_count = 0;
  // This connection has logged an unknown key name / invalid text already.
  uint8_t noted_key_name = 0;
  uint8_t noted_bad_text = 0;
};

struct scroll_multipliers {
  int32_t x;
  int32_t y;
};

// Resets the thresholds, keys and no_raise of `mouse` and applies the first profile whose
// fragment occurs in `path` (lower-case UTF-8, NUL-terminated; null means no path). Returns the
// profile's multipliers; the caller stores them.
scroll_multipliers window_profile(Q_MOUSE* mouse, const char* path);

// Looks at the top-level window under the cursor; when it is another than last time, takes its
// owner's profile and brings it to the foreground (unless the profile says not to).
void track_window(Q_MOUSE* mouse);

// Scales (dx, dy) by the profile, accumulates, and turns the wheel once the threshold is reached.
void scroll_by(Q_MOUSE* mouse, int32_t dx, int32_t dy);
