// platform/linux/wayland/display_link.h -- what every Wayland backend's connection does alike:
// reading the compositor's events without blocking, a bounded flush, and the output layout from
// wl_output and xdg-output.
//
// Not thread-safe: the desktop's lock serialises every call. The compositor's events are read
// only inside these calls, never on a thread of their own.
#pragma once

#include <cstdint>

#include "platform/linux/wayland/layout.h"

struct wl_display;
struct wl_registry;
struct wl_output;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace platform::wayland {

// One output as announced: its registry name and its logical place once xdg-output said it.
struct announced_output {
  uint32_t name = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  box place;
  bool has_position = false;
  bool has_size = false;
};

class display_link {
 public:
  // False once the connection failed: nothing is sent any more.
  bool alive() const;
  // Handles what the compositor has sent, without waiting.
  void read_events();
  // Waits until the compositor has handled every request sent (bounded by the connection).
  void roundtrip();
  // Writes out what was sent, waiting (bounded) while the socket is full.
  void flush();

  // The outputs that are placed, in the compositor's order.
  const output_layout& layout() const { return layout_; }
  // Whether the compositor offers xdg-output, which alone gives the outputs' logical places.
  bool has_output_places() const { return xdg_outputs_ != nullptr; }

  // The registry's output globals: true when `interface` was one (wl_output, xdg-output's
  // manager) and has been taken.
  bool on_output_global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  void on_output_remove(uint32_t name);
  void on_output_position(zxdg_output_v1* xdg, int32_t x, int32_t y);
  void on_output_size(zxdg_output_v1* xdg, int32_t width, int32_t height);

 protected:
  // Disconnects, and forgets the outputs and the failure.
  void disconnect();

  wl_display* display_ = nullptr;
  bool failed_ = false;

 private:
  void watch_output(announced_output* o);
  void rebuild_layout();

  zxdg_output_manager_v1* xdg_outputs_ = nullptr;
  announced_output outputs_[max_outputs];
  int output_count_ = 0;
  output_layout layout_;
  bool output_added_ = false;  // a new output waits for its description
};

}  // namespace platform::wayland
