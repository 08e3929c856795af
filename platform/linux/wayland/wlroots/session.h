// platform/linux/wayland/wlroots/session.h -- the backend's Wayland connection: the seat, a
// virtual pointer and a virtual keyboard on it, and the outputs as the compositor announces them.
//
// Not thread-safe: the desktop's lock serialises every call. The compositor's events are read
// only inside these calls, never on a thread of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/wayland/keymap.h"
#include "platform/linux/wayland/display_link.h"

struct wl_registry;
struct wl_seat;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace platform::wlroots {

// Axes of the wheel.
constexpr int axis_vertical = 0;
constexpr int axis_horizontal = 1;

class session : public wayland::display_link {
 public:
  // Connects to the compositor of $WAYLAND_DISPLAY and makes the two devices. Null on success;
  // else why not, written into `reason` (`size` bytes), and nothing stays open.
  const char* open(char* reason, size_t size);
  // Absolute motion to a layout point within `bounds` (the layout's union), then a frame.
  void move_to(int32_t x, int32_t y, const wayland::box& bounds);
  void move_by(int32_t dx, int32_t dy);
  // A button by its evdev code (frame included).
  void button(uint32_t code, bool press);
  // Whole wheel notches on an axis, as the wheel sends them (frame included): + is down or right.
  void axis(int axis, int32_t notches);
  // A key of wayland::key_codes by its index, and the modifier state `mods` after it.
  void key(size_t index, bool press, uint32_t mods);
  // The modifier bit of a key of wayland::key_codes.
  uint32_t modifier_mask(size_t index) const { return keymap_.modifier_masks[index]; }
  uint32_t super_mask() const { return keymap_.super_mask; }
  // Any key by its evdev code, and the modifier state `mods` after it.
  void evdev_key(uint32_t code, bool press, uint32_t mods);
  // Gives the keyboard the typing keymap whose slots type `slots` (wayland::typing_keymap.h):
  // 0 on success, else -1 and the keyboard keeps its keymap.
  int set_keymap(const uint32_t* slots);

  // Registry and output events (called from the listeners).
  void on_global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  void on_global_remove(uint32_t name);

 private:
  void close_all();
  uint32_t now_ms() const;

  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  wayland::keymap_file keymap_;
};

}  // namespace platform::wlroots
