// platform/linux/wayland/mutter/keys.cpp -- the modifier keys through the session, by keysym.
#include "platform/linux/wayland/mutter/desktop.h"

namespace platform::mutter {

void mutter_desktop::key(int index, bool press) {
  if (send_oneway(bus_, remote_desktop_name, session_.path, remote_desktop_session_interface, "NotifyKeyboardKeysym",
                  "ub", key_maps[index].keysym, press ? 1 : 0) < 0) {
    dead_ = true;
  }
  key_down_[index] = press;
}

void mutter_desktop::keybd_event(uint8_t k, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  for (int i = 0; i < key_count; ++i) {
    if (key_maps[i].key != k) continue;
    key(i, (flags & key_up) == 0);
    done();
    return;
  }
}

}  // namespace platform::mutter
