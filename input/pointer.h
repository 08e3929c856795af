// input/pointer.h -- pointer motion by a relative amount, with the edge slack and the wrap.
#pragma once
#include <cstdint>

// 1: absolute mouse input; 0: the cursor is placed directly. Written once by the configuration.
extern uint8_t use_mickeys;

void move_pointer(int32_t dx, int32_t dy);
