// tests/support/fake_desktop.cpp -- the in-process desktop for unit tests.
#include "tests/support/fake_desktop.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/format.h"

namespace fake {

namespace {

std::string text(const char* format, ...) Q_PRINTF_FORMAT(1, 2);
std::string text(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

bool changes_desktop(const std::string& call) {
  for (const char* prefix :
       {"mouse_event", "keybd_event", "set_cursor_pos", "set_foreground_window", "press_key", "type_text"}) {
    if (call.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// a * b / c rounded to nearest, as the system denormalises absolute input.
int64_t scaled(int64_t a, int64_t b, int64_t c) {
  int64_t p = a * b, q = p / c, r = p % c;
  if (2 * (r < 0 ? -r : r) >= c) q += p < 0 ? -1 : 1;
  return q;
}

}  // namespace

desktop::desktop() : monitors{{0, 0, 1920, 1080}}, previous_(platform::install_desktop(this)) {}

desktop::~desktop() { platform::install_desktop(previous_); }

std::vector<std::string> desktop::injected() const {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    if (changes_desktop(c)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> desktop::calls_of(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

void desktop::add_app(platform::window_t id, uint32_t pid, const std::string& path) {
  windows.push_back({id, id, monitors.front(), pid});
  if (!path.empty()) images[pid] = path;
}

rect desktop::virtual_screen() const {
  int32_t left = monitors[0].left, top = monitors[0].top;
  int32_t right = left + monitors[0].width, bottom = top + monitors[0].height;
  for (const rect& m : monitors) {
    if (m.left < left) left = m.left;
    if (m.top < top) top = m.top;
    if (m.left + m.width > right) right = m.left + m.width;
    if (m.top + m.height > bottom) bottom = m.top + m.height;
  }
  return {left, top, right - left, bottom - top};
}

// The desktop holds the cursor on the virtual screen.
void desktop::place(int64_t x, int64_t y) {
  rect v = virtual_screen();
  if (x < v.left) x = v.left;
  if (x > v.left + v.width - 1) x = v.left + v.width - 1;
  if (y < v.top) y = v.top;
  if (y > v.top + v.height - 1) y = v.top + v.height - 1;
  cursor = {static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

void desktop::mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) {
  calls.push_back(text("mouse_event 0x%04x %d %d %d", flags, dx, dy, data));
  if (flags & platform::mouse_move) {
    if ((flags & platform::mouse_absolute) && (flags & platform::mouse_virtual_desk)) {
      rect v = virtual_screen();
      place(v.left + scaled(dx, v.width, platform::absolute_scale), v.top + scaled(dy, v.height, platform::absolute_scale));
    } else if (flags & platform::mouse_absolute) {
      place(scaled(dx, monitors[0].width, platform::absolute_scale),
            scaled(dy, monitors[0].height, platform::absolute_scale));
    } else {
      place(int64_t{cursor.x} + dx, int64_t{cursor.y} + dy);
    }
  }
}

void desktop::keybd_event(uint8_t key, uint32_t flags) {
  calls.push_back(text("keybd_event 0x%02x %s", key, (flags & platform::key_up) ? "up" : "down"));
}

void desktop::press_key(uint32_t key, uint32_t flags) {
  const char* way = (flags & platform::key_up) ? "up" : "down";
  if (key >= platform::key_character) {
    calls.push_back(text("press_key U+%04X %s", key - platform::key_character, way));
  } else {
    calls.push_back(text("press_key 0x%02x %s", key, way));
  }
}

void desktop::type_text(const uint32_t* chars, uint32_t count) {
  std::string call = "type_text ";
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t c = chars[i];
    if (c < 0x80) {
      call += static_cast<char>(c);
    } else if (c < 0x800) {
      call += static_cast<char>(0xC0 | (c >> 6));
      call += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      call += static_cast<char>(0xE0 | (c >> 12));
      call += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      call += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      call += static_cast<char>(0xF0 | (c >> 18));
      call += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      call += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      call += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  calls.push_back(call);
}

int32_t desktop::set_cursor_pos(int32_t x, int32_t y) {
  calls.push_back(text("set_cursor_pos %d %d", x, y));
  place(x, y);
  return 1;
}

int32_t desktop::get_cursor_pos(platform::point* p) {
  calls.push_back("get_cursor_pos");
  if (!cursor_readable) return 0;
  *p = cursor;
  return 1;
}

int32_t desktop::get_system_metrics(int32_t index) {
  calls.push_back(text("get_system_metrics %d", index));
  rect v = virtual_screen();
  switch (index) {
    case platform::sm_cxscreen: return monitors[0].width;
    case platform::sm_cyscreen: return monitors[0].height;
    case platform::sm_xvirtualscreen: return v.left;
    case platform::sm_yvirtualscreen: return v.top;
    case platform::sm_cxvirtualscreen: return v.width;
    case platform::sm_cyvirtualscreen: return v.height;
    default: return 0;
  }
}

platform::window_t desktop::window_from_point(platform::point p) {
  calls.push_back(text("window_from_point %d %d", p.x, p.y));
  for (const window& w : windows) {
    if (w.area.contains(p)) return w.id;
  }
  return 0;
}

platform::window_t desktop::get_ancestor_root(platform::window_t id) {
  calls.push_back(text("get_ancestor_root %llu", static_cast<unsigned long long>(id)));
  for (const window& w : windows) {
    if (w.id == id) return w.top;
  }
  return 0;
}

uint32_t desktop::get_window_process_id(platform::window_t id) {
  calls.push_back(text("get_window_process_id %llu", static_cast<unsigned long long>(id)));
  for (const window& w : windows) {
    if (w.id == id) return w.pid;
  }
  return 0;
}

uint32_t desktop::process_image_path(uint32_t pid, char* path, uint32_t size) {
  calls.push_back(text("process_image_path %u", pid));
  if (size == 0) return 0;
  path[0] = 0;
  auto it = images.find(pid);
  if (it == images.end()) return 0;
  size_t n = it->second.size() < size - 1 ? it->second.size() : size - 1;
  std::memcpy(path, it->second.data(), n);
  path[n] = 0;
  return static_cast<uint32_t>(n);
}

platform::window_t desktop::get_foreground_window() {
  calls.push_back("get_foreground_window");
  return foreground;
}

int32_t desktop::set_foreground_window(platform::window_t id) {
  calls.push_back(text("set_foreground_window %llu", static_cast<unsigned long long>(id)));
  if (raise_refused) return 0;
  foreground = id;
  return 1;
}

void desktop::plain_step_ahead(int32_t dx, int32_t dy) { hints.push_back(text("plain_step_ahead %d %d", dx, dy)); }

}  // namespace fake
