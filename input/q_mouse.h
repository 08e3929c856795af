// input/q_mouse.h -- a slot's input state: the window under the cursor, its profile, accumulators.
#pragma once
#include <cstdint>

#include "platform/desktop.h"

constexpr uint8_t vk_shift = 0x10;
constexpr uint8_t vk_control = 0x11;
constexpr uint8_t vk_menu = 0x12;

struct Q_MOUSE {
  platform::window_t target_window = 0;
  int32_t scroll_div_x = 64;
  int32_t scroll_div_y = 64;
  int32_t scroll_mul_x = 64;
  int32_t scroll_mul_y = 64;
  int32_t scroll_acc_x = 0;
  int32_t scroll_acc_y = 0;
  int32_t scroll_min_x = 0;
  int32_t scroll_min_y = 0;
  uint8_t no_raise = 0;
  uint8_t hscroll_key = 0;
  uint8_t zoom_key = vk_control;
};

struct Q_TASK;

void track_window(Q_TASK* task);
struct scroll_multipliers {
  int32_t x;
  int32_t y;
};
scroll_multipliers window_profile(Q_MOUSE* mouse, const char16_t* path);
void scroll_by(Q_TASK* task, int32_t dx, int32_t dy);
