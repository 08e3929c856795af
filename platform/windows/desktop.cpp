// platform/windows/desktop.cpp -- the desktop on Windows: no synthetic input yet. Every injection
// is dropped and every query answers "nothing there", as the Linux build does without a display.
#include "platform/desktop.h"

namespace platform {
namespace {

constexpr const char* no_input_reason = "no desktop input in this build";

class no_desktop final : public desktop_backend {
 public:
  void mouse_event(uint32_t, int32_t, int32_t, int32_t) override {}
  void keybd_event(uint8_t, uint32_t) override {}
  int32_t set_cursor_pos(int32_t, int32_t) override { return 0; }
  int32_t get_cursor_pos(point*) override { return 0; }
  int32_t get_system_metrics(int32_t) override { return 0; }
  window_t window_from_point(point) override { return 0; }
  window_t get_ancestor_root(window_t) override { return 0; }
  uint32_t get_window_process_id(window_t) override { return 0; }
  uint32_t process_image_path(uint32_t, char* path, uint32_t size) override {
    if (path && size) path[0] = '\0';
    return 0;
  }
  window_t get_foreground_window() override { return 0; }
  int32_t set_foreground_window(window_t) override { return 0; }
};

}  // namespace

desktop_backend* system_desktop() {
  static no_desktop desktop;
  return &desktop;
}

const char* desktop_open() { return no_input_reason; }

void release_desktop_input() {}

}  // namespace platform
