// input/mul_div.h -- the integer scaling and saturating sums of pointer motion and scrolling.
#pragma once
#include <cstdint>
#include <limits>

// a * b / c over a 64-bit product, rounded to the nearest integer with halves away from zero.
// A result beyond the 32-bit range gives the nearest limit; c == 0 gives -1, as the system's
// MulDiv does.
inline int32_t mul_div(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  int64_t p = int64_t{a} * b;
  int64_t d = c;
  int64_t q = p / d;
  int64_t r = p % d;
  int64_t ar = r < 0 ? -r : r;
  int64_t ad = d < 0 ? -d : d;
  if (2 * ar >= ad) q += ((p < 0) != (d < 0)) ? -1 : 1;
  if (q > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (q < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(q);
}

// a + b held to the 32-bit range, so that no amount a client sends can overflow.
inline int32_t add_saturated(int64_t a, int64_t b) {
  int64_t s = a + b;
  if (s > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (s < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(s);
}
