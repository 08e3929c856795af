// platform/linux/wayland/kwin/desktop.h -- the desktop on KDE Plasma's Wayland session: input
// through KWin's fake input, windows through KWin's scripting.
//
// KWin tells no Wayland client where the pointer is, so the backend keeps the position itself: it
// places the pointer at start (the primary output's centre) and moves it only by absolute motion
// to the positions it computes, held to the outputs as KWin holds it. The windows come from a
// script KWin runs on request; a list is used for a short while before it is asked for again.
//
// One Wayland connection and one bus connection serve every thread; `lock_` serialises their use
// and guards all state.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/wayland/buttons.h"
#include "platform/linux/wayland/keymap.h"
#include "platform/linux/wayland/kwin/connection.h"
#include "platform/linux/wayland/kwin/scripting.h"
#include "platform/linux/wayland/kwin/windows.h"
#include "platform/linux/wayland/layout_watch.h"

namespace platform::kwin {

class kwin_desktop final : public desktop_backend {
 public:
  const char* open();
  void release_held();
  const char* label() const;

  void mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) override;
  void keybd_event(uint8_t key, uint32_t flags) override;
  int32_t set_cursor_pos(int32_t x, int32_t y) override;
  int32_t get_cursor_pos(point* p) override;
  int32_t get_system_metrics(int32_t index) override;
  window_t window_from_point(point p) override;
  window_t get_ancestor_root(window_t window) override;
  uint32_t get_window_process_id(window_t window) override;
  uint32_t process_image_path(uint32_t pid, char* path, uint32_t size) override;
  window_t get_foreground_window() override;
  int32_t set_foreground_window(window_t window) override;
  void press_key(uint32_t key, uint32_t flags) override;
  void type_text(const uint32_t* text, uint32_t count) override;

 private:
  static constexpr uint32_t max_typed_held = 16;
  struct typed_key {
    uint32_t key;
    uint32_t evdev;
    bool shift;  // Shift pressed with it (a character the layout types with Shift)
  };
  void release_typed(uint32_t at);
  bool usable() const { return opened_ok_ && wayland_.alive(); }
  bool injecting() const { return usable() && !released_; }
  const wayland::box& primary() const;
  void read_events();
  void place(int64_t x, int64_t y);
  bool current_windows();
  window_t id_of(const shown_window& w);
  const shown_window* by_id(window_t id);

  std::mutex lock_;
  connection wayland_;
  scripting scripts_;
  bool opened_ = false;
  bool opened_ok_ = false;
  bool released_ = false;
  point pointer_{0, 0};  // layout coordinates
  wayland::layout_watch layout_watch_;
  int32_t wheel_carry_[2] = {0, 0};
  wayland::held_buttons held_buttons_;
  bool held_keys_[wayland::key_code_count] = {};
  typed_key typed_held_[max_typed_held] = {};
  uint32_t typed_held_count_ = 0;
  window_list windows_;
  bool windows_valid_ = false;
  bool windows_stale_ = true;  // asked for again at the next question, whatever its age
  std::chrono::steady_clock::time_point windows_time_{};
  std::vector<std::string> keys_;  // window ids: index + 1
  char reason_[300] = {};
};

}  // namespace platform::kwin
