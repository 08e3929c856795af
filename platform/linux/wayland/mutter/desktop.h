// platform/linux/wayland/mutter/desktop.h -- the desktop on GNOME's Wayland session: input through
// mutter's RemoteDesktop interface on the session bus.
//
// Mutter tells no client where the pointer is or which window is under it. The backend keeps
// the position itself: it places the pointer with absolute motion (through a ScreenCast stream
// of each monitor) and moves it only to the positions it computes, so that the motion layer's
// edges work as elsewhere. Without a window under the pointer, scrolling keeps the default
// profile and nothing is raised.
//
// One bus connection serves every thread for the server's life (the session ends with it);
// `lock_` keeps calls from interleaving and guards all state below it.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <mutex>

#include "platform/desktop.h"
#include "platform/linux/wayland/buttons.h"
#include "platform/linux/wayland/mutter/monitors.h"
#include "platform/linux/wayland/mutter/session.h"

namespace platform::mutter {

// The input layer's keys and the keysyms mutter presses for them (it derives the modifiers).
struct key_map {
  uint8_t key;
  uint32_t keysym;
};
constexpr key_map key_maps[] = {
    {vk_shift, 0xffe1},    // Shift_L
    {vk_control, 0xffe3},  // Control_L
    {vk_menu, 0xffe9},     // Alt_L
};
constexpr int key_count = sizeof key_maps / sizeof key_maps[0];

class mutter_desktop final : public desktop_backend {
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
  static constexpr int max_typed_held = 16;
  bool usable() const { return bus_ != nullptr && !dead_; }
  bool injecting() const { return usable() && !released_; }
  const char* fail(const char* why);
  // Each call below sends without waiting; done() writes them out.
  void motion_to(int64_t x, int64_t y);
  const wayland::box& primary() const { return layout_.outputs.outputs[0]; }
  void button(uint32_t code, bool press);
  void key(int index, bool press);
  void keysym(uint32_t sym, bool press);
  void turn_wheel(int axis, int32_t amount);
  void done();
  void settle();

  std::mutex lock_;
  sd_bus* bus_ = nullptr;
  bool dead_ = false;      // the connection broke: nothing more is sent
  bool released_ = false;  // held input was let go for the exit: inject nothing more
  bool opened_ = false;
  layout layout_{};
  session session_{};
  point pointer_{0, 0};  // in the layout's coordinates
  wayland::held_buttons held_buttons_;
  bool key_down_[key_count] = {};
  uint32_t typed_held_[max_typed_held] = {};  // the press_key keys down, by their keysyms
  int typed_held_count_ = 0;
  int32_t wheel_carry_[2] = {0, 0};
  char reason_[240] = {};
};

}  // namespace platform::mutter
