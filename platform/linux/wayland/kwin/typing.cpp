// platform/linux/wayland/kwin/typing.cpp -- typing through fake input's keyboard_key, which
// takes evdev codes that KWin reads with the session's layout: the named keys by their codes, and
// of the characters only what a US layout types (with Shift where it needs it); the rest are
// skipped, as no key of the layout types them.
#include <linux/input-event-codes.h>

#include "platform/linux/wayland/key_evdev.h"
#include "platform/linux/wayland/kwin/desktop.h"
#include "platform/linux/wayland/us_layout.h"

namespace platform::kwin {

void kwin_desktop::release_typed(uint32_t at) {
  typed_key k = typed_held_[at];
  typed_held_[at] = typed_held_[--typed_held_count_];
  wayland_.key(k.evdev, false);
  if (k.shift) wayland_.key(KEY_LEFTSHIFT, false);
}

// A release of a key not held, or a second press of a held one, sends nothing.
void kwin_desktop::press_key(uint32_t key, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  bool press = (flags & key_up) == 0;
  uint32_t at = typed_held_count_;
  for (uint32_t i = 0; i < typed_held_count_; ++i) {
    if (typed_held_[i].key == key) at = i;
  }
  if (press == (at < typed_held_count_)) return;
  if (!press) {
    release_typed(at);
  } else {
    if (typed_held_count_ == max_typed_held) return;
    typed_key k{key, 0, false};
    if (key >= key_character) {
      wayland::us_key u = wayland::us_layout_key(key - key_character);
      k.evdev = u.evdev;
      k.shift = u.shift;
    } else {
      k.evdev = wayland::key_evdev(key);
    }
    if (k.evdev == 0) return;
    typed_held_[typed_held_count_++] = k;
    if (k.shift) wayland_.key(KEY_LEFTSHIFT, true);
    wayland_.key(k.evdev, true);
  }
  wayland_.flush();
}

void kwin_desktop::type_text(const uint32_t* text, uint32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  for (uint32_t i = 0; i < count; ++i) {
    wayland::us_key u = wayland::us_layout_key(text[i]);
    if (u.evdev == 0) continue;
    if (u.shift) wayland_.key(KEY_LEFTSHIFT, true);
    wayland_.key(u.evdev, true);
    wayland_.key(u.evdev, false);
    if (u.shift) wayland_.key(KEY_LEFTSHIFT, false);
    wayland_.flush();
  }
  wayland_.flush();
}

}  // namespace platform::kwin
