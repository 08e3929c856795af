// platform/linux/desktop/wheel.h -- wheel amounts as whole notches, for the Linux desktops, whose
// wheels turn in notches only.
#pragma once

#include <cstdint>

#include "platform/desktop.h"

namespace platform {

// A wheel message carries a 16-bit delta; larger amounts are held to it, so that one command
// can never queue millions of notches.
constexpr int32_t wheel_amount_max = 32767;
constexpr int32_t wheel_amount_min = -32768;

// The whole notches in `amount` (wheel_delta each) plus what `*carry` kept of the turns before;
// the remainder stays in `*carry` for the next turn in the same direction (a turn the other way
// drops it).
inline int32_t wheel_notches(int32_t* carry, int32_t amount) {
  if (amount == 0) return 0;
  int32_t a = amount < wheel_amount_min ? wheel_amount_min : amount > wheel_amount_max ? wheel_amount_max : amount;
  if ((*carry > 0 && a < 0) || (*carry < 0 && a > 0)) *carry = 0;
  int32_t total = *carry + a;
  *carry = total % wheel_delta;
  return total / wheel_delta;
}

}  // namespace platform
