// platform/linux/wayland/wlroots/inject.cpp -- what the virtual pointer and keyboard send.
//
// Facts of wlroots the order follows: a frame ends each group of pointer events (clients see
// nothing before it); axis_source applies to the axis sent just before it; the virtual keyboard
// derives no modifier state from its keys, so the state follows each key.
#include <wayland-client.h>

#include "platform/linux/wayland/wlroots/session.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace platform::wlroots {
namespace {

// What one wheel notch is worth on the axis: libinput's 15 degrees a click.
constexpr int32_t axis_per_notch = 15;

}  // namespace

void session::move_to(int32_t x, int32_t y, const wayland::box& bounds) {
  if (!alive() || bounds.width <= 0 || bounds.height <= 0) return;
  // The compositor maps x / x_extent onto the layout's union.
  int64_t rx = int64_t{x} - bounds.left, ry = int64_t{y} - bounds.top;
  if (rx < 0 || ry < 0 || rx >= bounds.width || ry >= bounds.height) return;
  zwlr_virtual_pointer_v1_motion_absolute(pointer_, now_ms(), static_cast<uint32_t>(rx), static_cast<uint32_t>(ry),
                                          static_cast<uint32_t>(bounds.width), static_cast<uint32_t>(bounds.height));
  zwlr_virtual_pointer_v1_frame(pointer_);
}

void session::move_by(int32_t dx, int32_t dy) {
  if (!alive()) return;
  zwlr_virtual_pointer_v1_motion(pointer_, now_ms(), wl_fixed_from_int(dx), wl_fixed_from_int(dy));
  zwlr_virtual_pointer_v1_frame(pointer_);
}

void session::button(uint32_t code, bool press) {
  if (!alive()) return;
  zwlr_virtual_pointer_v1_button(pointer_, now_ms(), code,
                                 press ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer_);
}

void session::axis(int axis, int32_t notches) {
  if (!alive() || notches == 0) return;
  uint32_t which = axis == axis_horizontal ? WL_POINTER_AXIS_HORIZONTAL_SCROLL : WL_POINTER_AXIS_VERTICAL_SCROLL;
  zwlr_virtual_pointer_v1_axis_discrete(pointer_, now_ms(), which, wl_fixed_from_int(notches * axis_per_notch),
                                        notches);
  zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
  zwlr_virtual_pointer_v1_frame(pointer_);
}

void session::key(size_t index, bool press, uint32_t mods) {
  if (index < wayland::key_code_count) evdev_key(wayland::key_codes[index].evdev, press, mods);
}

void session::evdev_key(uint32_t code, bool press, uint32_t mods) {
  if (!alive()) return;
  zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code,
                              press ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  zwp_virtual_keyboard_v1_modifiers(keyboard_, mods, 0, 0, 0);
}

}  // namespace platform::wlroots
