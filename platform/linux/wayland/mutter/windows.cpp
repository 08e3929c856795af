// platform/linux/wayland/mutter/windows.cpp -- window queries: mutter answers none of them to a
// client, so there is never a window (the default profile applies and nothing is raised).
#include "platform/linux/desktop/process_image.h"
#include "platform/linux/wayland/mutter/desktop.h"

namespace platform::mutter {

window_t mutter_desktop::window_from_point(point) { return 0; }
window_t mutter_desktop::get_ancestor_root(window_t) { return 0; }
uint32_t mutter_desktop::get_window_process_id(window_t) { return 0; }
window_t mutter_desktop::get_foreground_window() { return 0; }
int32_t mutter_desktop::set_foreground_window(window_t) { return 0; }

uint32_t mutter_desktop::process_image_path(uint32_t pid, char* path, uint32_t size) {
  return linux_process_image_path(pid, path, size);
}

}  // namespace platform::mutter
