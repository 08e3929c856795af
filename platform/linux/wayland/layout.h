// platform/linux/wayland/layout.h -- the compositor's output layout and where the pointer may
// be on it, in the compositor's layout coordinates (logical pixels).
//
// The compositor keeps the pointer on its outputs and tells no client where it is, so a Wayland
// backend keeps the position itself, held to the outputs by the same rule.
#pragma once

#include <cstdint>

#include "platform/desktop.h"

namespace platform::wayland {

struct box {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

constexpr int max_outputs = 16;

// The outputs in the compositor's order; the first is the primary one (Wayland knows no
// primary output: the first the compositor announces stands for it).
struct output_layout {
  box outputs[max_outputs];
  int count = 0;
};

// The union of the outputs; all zero when there are none.
box layout_bounds(const output_layout& layout);

// The point of the outputs nearest to (x, y): the point itself when an output holds it. With no
// outputs, the point cut to 32 bits.
point nearest_on_layout(const output_layout& layout, int64_t x, int64_t y);

// Where normalised absolute coordinates (0..absolute_scale over `area`) land, in layout
// coordinates: rounded to the nearest pixel, halves away from zero.
point point_from_normalised(const box& area, int32_t nx, int32_t ny);

// What an absolute motion's normalised coordinates span: the union of the outputs with the
// virtual-desk flag, else the primary output (all zero with no output).
box absolute_area(const output_layout& layout, uint32_t flags);

// The centre of the primary output (the origin when there is none).
point primary_centre(const output_layout& layout);

}  // namespace platform::wayland
