// input/q_mouse.cpp -- window profiles and scrolling: the application under the cursor decides
// how client scroll amounts become wheel turns.
#include "input/q_mouse.h"

#include <cstring>

#include "app/version.h"
#include "input/mul_div.h"

namespace {

struct profile_row {
  const char* fragment;
  int32_t mul_x;
  int32_t mul_y;
  int32_t min_x;
  int32_t min_y;
  uint8_t hscroll_key;
  uint8_t zoom_key;
  uint8_t no_raise;
  bool by_version;  // mul_y, min_x and min_y come from the file manager's version rows
};

// Searched in this order; the first fragment found in the lower-cased path decides.
// "chrome" gives the defaults but ends the search.
constexpr profile_row profile_table[] = {
    {"chrome", 64, 64, 0, 0, 0, vk_control, 0, false},
    {"explorer", 256, 64, 0, 0, 0, vk_control, 0, true},
    {"regedit", 256, 64, 0, 0, 0, vk_control, 0, false},
    {"skype", 128, 128, 0, 0, 0, vk_control, 0, false},
    {"devenv", 512, 128, 0, 4, 0, vk_control, 0, false},
    {"visio", 64, 64, 64, 64, vk_shift, vk_control, 0, false},
    {"winword", 64, 192, 0, 4, 0, vk_control, 0, false},
    {"acrobat", 64, 64, 0, 0, 0, vk_menu, 0, false},
    {"illustrator", 64, 64, 8, 8, 0, vk_menu, 0, false},
    {"indesign", 64, 64, 64, 64, vk_control, vk_menu, 0, false},
    {"photoshop", 256, 256, 16, 16, vk_control, vk_menu, 0, false},
    {"notepad++", 64, 128, 16, 16, 0, vk_control, 0, false},
    {"ollydbg", 64, 512, 0, 120, 0, vk_control, 0, false},
    {"winhex", 64, 128, 0, 120, 0, vk_control, 0, false},
    {"wireshark", 64, 64, 0, 24, 0, vk_control, 0, false},
    {"immunitydebugger", 64, 256, 0, 60, 0, vk_control, 0, false},
    {"plugin-container", 64, 64, 0, 0, 0, vk_control, 1, false},
    {"mplayer", 64, 64, 0, 24, 0, vk_control, 0, false},
    {"terraria", 64, -128, 0, 120, 0, vk_control, 0, false},
    {"picasaphotoviewer", 64, -64, 16, 120, 0, vk_control, 0, false},
    {"euroscope", 64, 64, 16, 16, 0, vk_control, 0, false},
    {"euroskit", 512, 64, 0, 0, 0, vk_control, 0, false},
    {"sound forge", 64, -128, 0, 120, 0, vk_control, 0, false},
    {"pidgin", 32, 32, 16, 16, 0, vk_control, 0, false},
    {"x1.exe", 64, 64, 16, 16, 0, vk_control, 0, false},
    {"x1viewer.exe", 64, 64, 16, 16, 0, vk_control, 0, false},
};

// The file manager's vertical multiplier and thresholds by release.
struct version_row {
  int32_t mul_y;
  int32_t min_x;
  int32_t min_y;
};
constexpr version_row explorer_win8 = {128, 8, 0};
constexpr version_row explorer_vista = {64, 15, 15};
constexpr version_row explorer_older = {64, 0, 0};

constexpr int32_t default_multiplier = 64;

// ASCII lower case in place: the fragments are ASCII, so only A to Z matter.
void lower_case(char* s) {
  for (; *s; ++s) {
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
  }
}

void set_defaults(Q_MOUSE* m) {
  m->scroll_min_x = 0;
  m->scroll_min_y = 0;
  m->no_raise = 0;
  m->hscroll_key = 0;
  m->zoom_key = vk_control;
}

bool opposite_signs(int32_t a, int32_t b) { return (a > 0 && b < 0) || (a < 0 && b > 0); }

int64_t magnitude(int32_t v) { return v < 0 ? -int64_t{v} : int64_t{v}; }

}  // namespace

scroll_multipliers window_profile(Q_MOUSE* mouse, const char* path) {
  set_defaults(mouse);
  if (!path) return {default_multiplier, default_multiplier};
  for (const profile_row& row : profile_table) {
    if (!std::strstr(path, row.fragment)) continue;
    int32_t mul_y = row.mul_y;
    mouse->scroll_min_x = row.min_x;
    mouse->scroll_min_y = row.min_y;
    if (row.by_version) {
      const version_row& v = win8_or_later ? explorer_win8 : vista_or_later ? explorer_vista : explorer_older;
      mul_y = v.mul_y;
      mouse->scroll_min_x = v.min_x;
      mouse->scroll_min_y = v.min_y;
    }
    mouse->hscroll_key = row.hscroll_key;
    mouse->zoom_key = row.zoom_key;
    mouse->no_raise = row.no_raise;
    return {row.mul_x, mul_y};
  }
  return {default_multiplier, default_multiplier};
}

namespace {

// Raises `w` unless its profile says not to or it is in front already. The desktop may refuse:
// Windows gives the foreground only while this process sent the last input, so after the user
// has touched the desktop's own mouse or keyboard the call fails. The window is then asked for
// again on its next scroll, not taken as raised.
void raise_window(Q_MOUSE* mouse, platform::window_t w) {
  mouse->raise_pending = 0;
  if (mouse->no_raise || platform::get_foreground_window() == w) return;
  if (!platform::set_foreground_window(w)) mouse->raise_pending = 1;
}

}  // namespace

void track_window(Q_MOUSE* mouse) {
  platform::point p{0, 0};
  (void)platform::get_cursor_pos(&p);
  platform::window_t w = platform::window_from_point(p);
  if (w == 0) return;
  platform::window_t root = platform::get_ancestor_root(w);
  if (root != 0) w = root;
  // Still over the same window: no process access, and no raise unless the last one failed.
  if (w == mouse->target_window) {
    if (mouse->raise_pending) raise_window(mouse, w);
    return;
  }
  mouse->target_window = w;
  uint32_t pid = platform::get_window_process_id(w);
  if (pid != 0) {
    char path[platform::image_path_size];
    path[0] = 0;
    // An owner that cannot be read leaves the path empty: the last row applies.
    (void)platform::process_image_path(pid, path, sizeof path);
    lower_case(path);
    scroll_multipliers m = window_profile(mouse, path);
    mouse->scroll_mul_x = m.x;
    mouse->scroll_mul_y = m.y;
  } else {
    set_defaults(mouse);
    mouse->scroll_mul_x = default_multiplier;
    mouse->scroll_mul_y = default_multiplier;
  }
  raise_window(mouse, w);
}

void scroll_by(Q_MOUSE* m, int32_t dx, int32_t dy) {
  track_window(m);
  bool horizontal = magnitude(dx) > magnitude(dy);
  int32_t& acc = horizontal ? m->scroll_acc_x : m->scroll_acc_y;
  int32_t d = horizontal ? mul_div(dx, m->scroll_mul_x, m->scroll_div_x) : mul_div(dy, m->scroll_mul_y, m->scroll_div_y);
  if (d == 0 || opposite_signs(d, acc)) acc = 0;
  acc = add_saturated(acc, d);
  if (magnitude(acc) < (horizontal ? m->scroll_min_x : m->scroll_min_y)) return;
  if (!horizontal) {
    platform::mouse_event(platform::mouse_wheel, 0, 0, acc);
  } else if (m->hscroll_key) {
    platform::keybd_event(m->hscroll_key, platform::key_down);
    platform::mouse_event(platform::mouse_wheel, 0, 0, add_saturated(0, -int64_t{acc}));
    platform::keybd_event(m->hscroll_key, platform::key_up);
  } else {
    platform::mouse_event(platform::mouse_hwheel, 0, 0, acc);
  }
  m->scroll_acc_x = 0;
  m->scroll_acc_y = 0;
}
