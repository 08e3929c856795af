// platform/linux/wayland/wlroots/session.h -- the backend's Wayland connection: the seat, a
// virtual pointer and a virtual keyboard on it, and the outputs as the compositor announces them.
//
// Not thread-safe: the desktop's lock serialises every call. The compositor's events are read
// only inside these calls, never on a thread of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/wayland/keymap.h"
#include "platform/linux/wayland/layout.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_output;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace platform::wlroots {

// Axes of the wheel.
constexpr int axis_vertical = 0;
constexpr int axis_horizontal = 1;

// One output as announced: its registry name and its logical place once xdg-output said it.
struct announced_output {
  uint32_t name = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  wayland::box place;
  bool placed = false;  // position and size both known
  bool has_position = false;
  bool has_size = false;
};

class session {
 public:
  // Connects to the compositor of $WAYLAND_DISPLAY and makes the two devices. Null on success;
  // else why not, written into `reason` (`size` bytes), and nothing stays open.
  const char* open(char* reason, size_t size);
  // False once the connection failed: nothing is sent any more.
  bool alive() const;
  // Handles what the compositor has sent, without waiting.
  void read_events();
  // Waits until the compositor has handled every request sent (bounded by the connection).
  void roundtrip();
  void flush();

  // The outputs that are placed, in the compositor's order.
  const wayland::output_layout& layout() const { return layout_; }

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
  void on_output_position(zxdg_output_v1* xdg, int32_t x, int32_t y);
  void on_output_size(zxdg_output_v1* xdg, int32_t width, int32_t height);

 private:
  void watch_output(announced_output* o);
  void rebuild_layout();
  void close_all();
  uint32_t now_ms() const;

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zxdg_output_manager_v1* xdg_outputs_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  wayland::keymap_file keymap_;
  announced_output outputs_[wayland::max_outputs];
  int output_count_ = 0;
  wayland::output_layout layout_;
  bool failed_ = false;
  bool output_added_ = false;  // a new output waits for its description
};

}  // namespace platform::wlroots
