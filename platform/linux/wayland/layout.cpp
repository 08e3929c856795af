// platform/linux/wayland/layout.cpp -- the output layout's bounds, the nearest point on it, and
// the normalised absolute coordinates.
#include "platform/linux/wayland/layout.h"

namespace platform::wayland {
namespace {

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

int32_t to32(int64_t v) { return static_cast<int32_t>(clamp64(v, INT32_MIN, INT32_MAX)); }

// Rounds a * b / c to the nearest integer, halves away from zero (c > 0).
int64_t scale_rounded(int64_t a, int64_t b, int64_t c) {
  int64_t p = a * b;
  int64_t q = p / c;
  int64_t r = p % c;
  if (2 * (r < 0 ? -r : r) >= c) q += (p < 0) ? -1 : 1;
  return q;
}

}  // namespace

box layout_bounds(const output_layout& layout) {
  if (layout.count <= 0) return {};
  int64_t left = layout.outputs[0].left, top = layout.outputs[0].top;
  int64_t right = left + layout.outputs[0].width, bottom = top + layout.outputs[0].height;
  for (int i = 1; i < layout.count; ++i) {
    const box& o = layout.outputs[i];
    if (o.left < left) left = o.left;
    if (o.top < top) top = o.top;
    if (int64_t{o.left} + o.width > right) right = int64_t{o.left} + o.width;
    if (int64_t{o.top} + o.height > bottom) bottom = int64_t{o.top} + o.height;
  }
  return {to32(left), to32(top), to32(right - left), to32(bottom - top)};
}

point nearest_on_layout(const output_layout& layout, int64_t x, int64_t y) {
  if (layout.count <= 0) return {to32(x), to32(y)};
  point best{0, 0};
  int64_t best_distance = -1;
  for (int i = 0; i < layout.count; ++i) {
    const box& o = layout.outputs[i];
    if (o.width <= 0 || o.height <= 0) continue;
    int64_t cx = clamp64(x, o.left, int64_t{o.left} + o.width - 1);
    int64_t cy = clamp64(y, o.top, int64_t{o.top} + o.height - 1);
    int64_t distance = (cx - x) * (cx - x) + (cy - y) * (cy - y);
    if (best_distance < 0 || distance < best_distance) {
      best = {static_cast<int32_t>(cx), static_cast<int32_t>(cy)};
      best_distance = distance;
    }
  }
  return best_distance < 0 ? point{to32(x), to32(y)} : best;
}

point point_from_normalised(const box& area, int32_t nx, int32_t ny) {
  return {to32(area.left + scale_rounded(nx, area.width, absolute_scale)),
          to32(area.top + scale_rounded(ny, area.height, absolute_scale))};
}

box absolute_area(const output_layout& layout, uint32_t flags) {
  if (layout.count <= 0) return box{};
  return (flags & mouse_virtual_desk) ? layout_bounds(layout) : layout.outputs[0];
}

point primary_centre(const output_layout& layout) {
  if (layout.count <= 0) return {0, 0};
  const box& p = layout.outputs[0];
  return {to32(p.left + int64_t{p.width} / 2), to32(p.top + int64_t{p.height} / 2)};
}

}  // namespace platform::wayland
