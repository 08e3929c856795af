// platform/linux/wayland/kwin/windows.cpp -- the script's report of the windows, read and
// searched.
#include "platform/linux/wayland/kwin/windows.h"

#include <algorithm>
#include <cstring>

namespace platform::kwin {
namespace {

// One whole decimal number from *p (spaces before it skipped); false when there is none or it
// does not fit.
bool number(const char** p, const char* end, int64_t lo, int64_t hi, int64_t* out) {
  const char* s = *p;
  while (s < end && *s == ' ') ++s;
  bool negative = s < end && *s == '-';
  if (negative) ++s;
  if (s >= end || *s < '0' || *s > '9') return false;
  int64_t v = 0;
  while (s < end && *s >= '0' && *s <= '9') {
    v = v * 10 + (*s - '0');
    if (v > (int64_t{1} << 40)) return false;
    ++s;
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  *p = s;
  *out = v;
  return true;
}

bool parse_window(const char* s, const char* end, shown_window* w) {
  int64_t v[7];
  const int64_t lo[7] = {INT32_MIN, 0, 0, INT32_MIN, INT32_MIN, 0, 0};
  const int64_t hi[7] = {INT32_MAX, UINT32_MAX, 1, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
  for (int i = 0; i < 7; ++i) {
    if (!number(&s, end, lo[i], hi[i], &v[i])) return false;
  }
  while (s < end && *s == ' ') ++s;
  size_t n = static_cast<size_t>(end - s);
  if (n == 0 || n >= window_key_size || std::memchr(s, ' ', n)) return false;
  std::memcpy(w->key, s, n);
  w->key[n] = 0;
  w->stacking = static_cast<int32_t>(v[0]);
  w->pid = static_cast<uint32_t>(v[1]);
  w->active = v[2] == 1;
  w->left = static_cast<int32_t>(v[3]);
  w->top = static_cast<int32_t>(v[4]);
  w->width = static_cast<int32_t>(v[5]);
  w->height = static_cast<int32_t>(v[6]);
  return true;
}

}  // namespace

int parse_window_list(const char* text, size_t size, window_list* out) {
  out->count = 0;
  const char* end = text + size;
  const char* line_end = static_cast<const char*>(std::memchr(text, '\n', size));
  if (!line_end) line_end = end;
  const char* s = text;
  int64_t x, y;
  if (!number(&s, line_end, INT32_MIN, INT32_MAX, &x) || !number(&s, line_end, INT32_MIN, INT32_MAX, &y)) return -1;
  out->cursor_x = static_cast<int32_t>(x);
  out->cursor_y = static_cast<int32_t>(y);
  for (const char* line = line_end; line < end && out->count < max_windows;) {
    ++line;  // past the newline
    const char* next = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!next) next = end;
    if (next > line) {
      if (!parse_window(line, next, &out->windows[out->count])) {
        out->count = 0;
        return -1;
      }
      ++out->count;
    }
    line = next;
  }
  std::stable_sort(out->windows, out->windows + out->count,
                   [](const shown_window& a, const shown_window& b) { return a.stacking > b.stacking; });
  return 0;
}

const shown_window* window_at(const window_list& list, int64_t x, int64_t y) {
  for (int i = 0; i < list.count; ++i) {
    const shown_window& w = list.windows[i];
    if (x >= w.left && y >= w.top && x < int64_t{w.left} + w.width && y < int64_t{w.top} + w.height) return &w;
  }
  return nullptr;
}

const shown_window* window_by_key(const window_list& list, const char* key) {
  for (int i = 0; i < list.count; ++i) {
    if (std::strcmp(list.windows[i].key, key) == 0) return &list.windows[i];
  }
  return nullptr;
}

const shown_window* active_window(const window_list& list) {
  for (int i = 0; i < list.count; ++i) {
    if (list.windows[i].active) return &list.windows[i];
  }
  return nullptr;
}

}  // namespace platform::kwin
