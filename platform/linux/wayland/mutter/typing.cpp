// platform/linux/wayland/mutter/typing.cpp -- typing by keysym through the session: mutter finds
// a key for each keysym in the session's layout (or maps one for it) and derives the modifiers.
#include "platform/linux/desktop/keysyms.h"
#include "platform/linux/wayland/mutter/desktop.h"

namespace platform::mutter {

void mutter_desktop::keysym(uint32_t sym, bool press) {
  if (send_oneway(bus_, remote_desktop_name, session_.path, remote_desktop_session_interface, "NotifyKeyboardKeysym",
                  "ub", sym, press ? 1 : 0) < 0) {
    dead_ = true;
  }
}

// A release of a key not held, or a second press of a held one, sends nothing.
void mutter_desktop::press_key(uint32_t key, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  uint32_t sym = key_keysym(key);
  if (sym == 0) return;
  bool press = (flags & key_up) == 0;
  int at = typed_held_count_;
  for (int i = 0; i < typed_held_count_; ++i) {
    if (typed_held_[i] == sym) at = i;
  }
  if (press == (at < typed_held_count_)) return;
  if (press) {
    if (typed_held_count_ == max_typed_held) return;
    typed_held_[typed_held_count_++] = sym;
  } else {
    typed_held_[at] = typed_held_[--typed_held_count_];
  }
  keysym(sym, press);
  done();
}

void mutter_desktop::type_text(const uint32_t* text, uint32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  for (uint32_t i = 0; i < count && !dead_; ++i) {
    uint32_t sym = character_keysym(text[i]);
    keysym(sym, true);
    keysym(sym, false);
  }
  done();
}

}  // namespace platform::mutter
