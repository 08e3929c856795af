// platform/linux/wayland/kwin/connection.h -- the backend's Wayland connection to KWin: its fake
// input, and the outputs as KWin announces them.
//
// Not thread-safe: the desktop's lock serialises every call. KWin's events are read only inside
// these calls, never on a thread of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/wayland/display_link.h"

struct wl_registry;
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

class connection : public wayland::display_link {
 public:
  // Connects to the compositor of $WAYLAND_DISPLAY and authenticates for its fake input. On
  // anything but ok, `reason` (`size` bytes) says why and nothing stays open.
  open_result open(char* reason, size_t size);
  void close_all();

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

 private:
  wl_registry* registry_ = nullptr;
  org_kde_kwin_fake_input* fake_input_ = nullptr;
  bool kwin_seen_ = false;  // a global only KWin offers
};

}  // namespace platform::kwin
