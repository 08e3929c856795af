// platform/linux/wayland/mutter/candidate.cpp -- the GNOME backend among the desktops to choose.
#include <cstdlib>

#include "platform/linux/desktop/choice.h"
#include "platform/linux/wayland/mutter/desktop.h"

namespace platform {
namespace {

mutter::mutter_desktop* desktop_instance() {
  // Never destroyed: reader threads may still call in while the process exits.
  static mutter::mutter_desktop* d = new mutter::mutter_desktop;
  return d;
}

void release_at_exit() { release_desktop_input(); }

desktop_backend* mutter_instance() { return desktop_instance(); }
const char* mutter_open() {
  const char* why = desktop_instance()->open();
  if (!why) {
    std::atexit(release_at_exit);
    desktop_release_hook.store(release_at_exit);
  }
  return why;
}
void mutter_release() { desktop_instance()->release_held(); }
const char* mutter_label() { return desktop_instance()->label(); }

}  // namespace

const desktop_candidate& mutter_candidate() {
  static const desktop_candidate c{"mutter", true, mutter_instance, mutter_open, mutter_release, mutter_label};
  return c;
}

}  // namespace platform
