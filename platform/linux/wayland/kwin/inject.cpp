// platform/linux/wayland/kwin/inject.cpp -- what the fake input sends.
//
// Facts of KWin the requests follow: each request is one event of its own (the fake input has no
// frame); the axis carries no source and no notches, only its amount; KWin keeps the modifier
// state from the keys themselves.
#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "platform/linux/wayland/kwin/connection.h"

namespace platform::kwin {
namespace {

// What one wheel notch is worth on the axis: libinput's 15 degrees a click.
constexpr int32_t axis_per_notch = 15;

}  // namespace

void connection::move_to(int32_t x, int32_t y) {
  if (!alive()) return;
  org_kde_kwin_fake_input_pointer_motion_absolute(fake_input_, wl_fixed_from_int(x), wl_fixed_from_int(y));
}

void connection::button(uint32_t code, bool press) {
  if (!alive()) return;
  org_kde_kwin_fake_input_button(fake_input_, code,
                                 press ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
}

void connection::axis(int axis, int32_t notches) {
  if (!alive() || notches == 0) return;
  uint32_t which = axis == 1 ? WL_POINTER_AXIS_HORIZONTAL_SCROLL : WL_POINTER_AXIS_VERTICAL_SCROLL;
  org_kde_kwin_fake_input_axis(fake_input_, which, wl_fixed_from_int(notches * axis_per_notch));
}

void connection::key(uint32_t evdev, bool press) {
  if (!alive()) return;
  org_kde_kwin_fake_input_keyboard_key(fake_input_, evdev,
                                       press ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}

}  // namespace platform::kwin
