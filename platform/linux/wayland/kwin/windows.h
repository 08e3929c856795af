// platform/linux/wayland/kwin/windows.h -- the windows KWin shows, as its script reports them:
// read from the script's text, and the window at a point.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::kwin {

constexpr int max_windows = 256;
// KWin names a window by a UUID in braces ("{37d62583-...}").
constexpr size_t window_key_size = 48;

struct shown_window {
  char key[window_key_size] = {};
  int32_t stacking = 0;  // higher is nearer the top
  uint32_t pid = 0;
  bool active = false;
  int32_t left = 0, top = 0, width = 0, height = 0;  // the frame, in layout coordinates
};

// The report: the real pointer's position, then the windows, top first.
struct window_list {
  int32_t cursor_x = 0, cursor_y = 0;
  shown_window windows[max_windows];
  int count = 0;
};

// Reads the script's report into `out`: a first line "X Y" (the pointer), then one line per
// window "STACKING PID ACTIVE LEFT TOP WIDTH HEIGHT KEY". 0, or -1 for a report that is not one
// (`out` is then empty). Lines past max_windows are left out; windows come out top first.
int parse_window_list(const char* text, size_t size, window_list* out);

// The topmost window whose frame holds (x, y), or null.
const shown_window* window_at(const window_list& list, int64_t x, int64_t y);

// The window whose key is `key`, or null; and the active one, or null.
const shown_window* window_by_key(const window_list& list, const char* key);
const shown_window* active_window(const window_list& list);

}  // namespace platform::kwin
