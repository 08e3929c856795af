// platform/linux/x11/x11_keys.cpp -- the keys the input layer presses, through XTest.
#include "platform/linux/x11/x11_desktop.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform::x11 {

const key_map key_maps[key_count] = {
    {vk_shift, XK_Shift_L},
    {vk_control, XK_Control_L},
    {vk_menu, XK_Alt_L},
};

// The key codes of the keysyms in the keyboard map now.
void x11_desktop::refresh_keycodes() {
  for (size_t i = 0; i < key_count; ++i) keycodes_[i] = XKeysymToKeycode(dpy_, key_maps[i].keysym);
}

void x11_desktop::keybd_event(uint8_t key, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!injecting()) return;
  for (size_t i = 0; i < key_count; ++i) {
    if (key_maps[i].key != key || !keycodes_[i]) continue;
    if (flags & key_up) {
      // Released with the code it was pressed with, should the keyboard map have changed since.
      XTestFakeKeyEvent(dpy_, held_keys_[i] ? held_keys_[i] : keycodes_[i], False, CurrentTime);
      held_keys_[i] = 0;
    } else {
      XTestFakeKeyEvent(dpy_, keycodes_[i], True, CurrentTime);
      held_keys_[i] = keycodes_[i];
    }
    injected();
    return;
  }
}

void x11_desktop::press_key(uint32_t key, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (injecting()) typing_press_key(dpy_, &typing_, key, flags);
}

void x11_desktop::type_text(const uint32_t* text, uint32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (injecting()) typing_type_text(dpy_, &typing_, text, count);
}

void x11_desktop::put_back_keys() {
  std::lock_guard<std::mutex> guard(lock_);
  if (usable()) typing_put_back(dpy_, &typing_, false);
}

}  // namespace platform::x11
