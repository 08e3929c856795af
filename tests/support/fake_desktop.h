// tests/support/fake_desktop.h -- an in-process desktop for unit tests: a cursor, monitors,
// windows with owners and image paths, the foreground window, and every call in order.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace fake {

struct rect {
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
  bool contains(platform::point p) const {
    return p.x >= left && p.y >= top && p.x < left + width && p.y < top + height;
  }
};

struct window {
  platform::window_t id;
  platform::window_t top;  // its top-level window (itself for a top-level)
  rect area;
  uint32_t pid;            // 0: no owner known
};

// Installs itself for its lifetime. Single-threaded: tests drive it from one thread.
class desktop final : public platform::desktop_backend {
 public:
  desktop();
  ~desktop() override;

  // One 1920 x 1080 monitor at (0, 0), the cursor at (0, 0), no windows.
  std::vector<rect> monitors;  // the first is the primary; it must sit at (0, 0)
  platform::point cursor{0, 0};
  bool cursor_readable = true;
  std::vector<window> windows;  // topmost first
  std::map<uint32_t, std::string> images;  // pid -> executable path; missing: cannot be read
  platform::window_t foreground = 0;
  bool raise_refused = false;  // set_foreground_window fails and changes nothing

  // Every call, in order, as text: "mouse_event 0x0800 0 0 -120", "keybd_event 0x11 down",
  // "set_cursor_pos -40 10", "get_cursor_pos", "get_system_metrics 79",
  // "window_from_point 10 10", "get_ancestor_root 7", "get_window_process_id 7",
  // "process_image_path 100", "get_foreground_window", "set_foreground_window 7",
  // "press_key 0x0d down", "press_key U+0074 up" (a character's key), "type_text Hé" (UTF-8).
  std::vector<std::string> calls;
  // Only the calls that change the desktop: mouse_event, keybd_event, set_cursor_pos,
  // set_foreground_window, press_key, type_text.
  std::vector<std::string> injected() const;
  // Calls whose text starts with `prefix`.
  std::vector<std::string> calls_of(const std::string& prefix) const;
  void clear_calls() { calls.clear(); }
  // The hints, apart from `calls` (they change nothing): "plain_step_ahead 5 -3".
  std::vector<std::string> hints;

  // A top-level window covering the primary monitor, owned by `pid` running `path`.
  void add_app(platform::window_t id, uint32_t pid, const std::string& path);

  rect virtual_screen() const;

  void mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) override;
  void keybd_event(uint8_t key, uint32_t flags) override;
  int32_t set_cursor_pos(int32_t x, int32_t y) override;
  int32_t get_cursor_pos(platform::point* p) override;
  int32_t get_system_metrics(int32_t index) override;
  platform::window_t window_from_point(platform::point p) override;
  platform::window_t get_ancestor_root(platform::window_t w) override;
  uint32_t get_window_process_id(platform::window_t w) override;
  uint32_t process_image_path(uint32_t pid, char* path, uint32_t size) override;
  platform::window_t get_foreground_window() override;
  int32_t set_foreground_window(platform::window_t w) override;
  void press_key(uint32_t key, uint32_t flags) override;
  void type_text(const uint32_t* text, uint32_t count) override;
  void plain_step_ahead(int32_t dx, int32_t dy) override;

 private:
  void place(int64_t x, int64_t y);
  platform::desktop_backend* previous_;
};

}  // namespace fake
