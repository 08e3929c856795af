// platform/linux/wayland/mutter/windows.cpp -- window queries: mutter answers none of them to a
// client, so there is never a window (the default profile applies and nothing is raised).
#include <unistd.h>

#include <cstdio>

#include "platform/linux/wayland/mutter/desktop.h"

namespace platform::mutter {

window_t mutter_desktop::window_from_point(point) { return 0; }
window_t mutter_desktop::get_ancestor_root(window_t) { return 0; }
uint32_t mutter_desktop::get_window_process_id(window_t) { return 0; }
window_t mutter_desktop::get_foreground_window() { return 0; }
int32_t mutter_desktop::set_foreground_window(window_t) { return 0; }

uint32_t mutter_desktop::process_image_path(uint32_t pid, char* path, uint32_t size) {
  if (size == 0) return 0;
  path[0] = '\0';
  if (pid == 0) return 0;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
  ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) {
    path[0] = '\0';
    return 0;
  }
  path[n] = '\0';
  return static_cast<uint32_t>(n);
}

}  // namespace platform::mutter
