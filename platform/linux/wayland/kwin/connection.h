// platform/linux/wayland/kwin/connection.h -- the backend's Wayland connection to KWin: its fake
// input, and the outputs as KWin announces them.
//
// Not thread-safe: the desktop's lock serialises every call. KWin's events are read only inside
// these calls, never on a thread of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/wayland/layout.h"

struct wl_display;
struct wl_registry;
struct wl_output;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct org_kde_kwin_fake_input;

namespace platform::kwin {

// What open found.
enum class open_result {
  ok,
  no_display,     // nothing to connect to
  not_kwin,       // a compositor without KWin's globals
  no_fake_input,  // KWin, but it does not offer its fake input to this program
  failed,         // no answer, no outputs, ...
};

// One output as announced: its registry name and its logical place once xdg-output said it.
struct announced_output {
  uint32_t name = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  wayland::box place;
  bool has_position = false;
  bool has_size = false;
};

class connection {
 public:
  // Connects to the compositor of $WAYLAND_DISPLAY and authenticates for its fake input. On
  // anything but ok, `reason` (`size` bytes) says why and nothing stays open.
  open_result open(char* reason, size_t size);
  void close_all();
  bool alive() const;
  // Handles what KWin has sent, without waiting.
  void read_events();
  // Waits until KWin has handled every request sent (bounded by the connection).
  void roundtrip();
  // Writes out what was sent, waiting (bounded) while the socket is full.
  void flush();

  // The outputs that are placed, in KWin's order.
  const wayland::output_layout& layout() const { return layout_; }

  // Absolute motion to a point of the layout.
  void move_to(int32_t x, int32_t y);
  // A button by its evdev code.
  void button(uint32_t code, bool press);
  // Whole wheel notches on an axis (0 vertical, 1 horizontal): + is down or right.
  void axis(int axis, int32_t notches);
  // A key by its evdev code; KWin derives the modifiers from its keys.
  void key(uint32_t evdev, bool press);

  // Registry and output events (called from the listeners).
  void on_global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  void on_global_remove(uint32_t name);
  void on_output_position(zxdg_output_v1* xdg, int32_t x, int32_t y);
  void on_output_size(zxdg_output_v1* xdg, int32_t width, int32_t height);

 private:
  void watch_output(announced_output* o);
  void rebuild_layout();

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  zxdg_output_manager_v1* xdg_outputs_ = nullptr;
  org_kde_kwin_fake_input* fake_input_ = nullptr;
  bool kwin_seen_ = false;  // a global only KWin offers
  announced_output outputs_[wayland::max_outputs];
  int output_count_ = 0;
  wayland::output_layout layout_;
  bool failed_ = false;
  bool output_added_ = false;  // a new output waits for its description
};

}  // namespace platform::kwin
