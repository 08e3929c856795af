// platform/linux/wayland/kwin/window_queries.cpp -- the window under the pointer, its owner and
// the active window from KWin's list, and activation through its scripting.
#include "platform/linux/desktop/process_image.h"
#include "platform/linux/wayland/kwin/desktop.h"

namespace platform::kwin {
namespace {

// A list is asked for again after this: scrolling over one window asks on every message, and a
// question costs KWin a script's run (some 7 ms).
constexpr std::chrono::milliseconds list_max_age{100};
// After a question KWin did not answer (each may wait up to a second), the next one waits this long.
constexpr std::chrono::milliseconds failure_pause{2000};
// Window ids are handed out as KWin's windows are first seen; past this many they start again.
constexpr size_t max_keys = 4096;

}  // namespace

// The list, asked for again when it is stale or old.
bool kwin_desktop::current_windows() {
  if (!scripts_.usable()) return false;
  auto age = std::chrono::steady_clock::now() - windows_time_;
  if (windows_stale_ || age >= (windows_valid_ ? list_max_age : failure_pause)) {
    windows_valid_ = scripts_.list(&windows_) == 0;
    windows_time_ = std::chrono::steady_clock::now();
    windows_stale_ = false;
  }
  return windows_valid_;
}

window_t kwin_desktop::id_of(const shown_window& w) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == w.key) return static_cast<window_t>(i + 1);
  }
  if (keys_.size() >= max_keys) keys_.clear();
  keys_.emplace_back(w.key);
  return static_cast<window_t>(keys_.size());
}

const shown_window* kwin_desktop::by_id(window_t id) {
  if (id == 0 || id > keys_.size()) return nullptr;
  return window_by_key(windows_, keys_[id - 1].c_str());
}

window_t kwin_desktop::window_from_point(point p) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable() || !current_windows()) return 0;
  const shown_window* w = window_at(windows_, int64_t{p.x} + primary().left, int64_t{p.y} + primary().top);
  return w ? id_of(*w) : 0;
}

// Every window of the list is a top-level one.
window_t kwin_desktop::get_ancestor_root(window_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  return usable() ? window : 0;
}

uint32_t kwin_desktop::get_window_process_id(window_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable() || !current_windows()) return 0;
  const shown_window* w = by_id(window);
  return w ? w->pid : 0;
}

uint32_t kwin_desktop::process_image_path(uint32_t pid, char* path, uint32_t size) {
  return linux_process_image_path(pid, path, size);
}

window_t kwin_desktop::get_foreground_window() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable() || !current_windows()) return 0;
  const shown_window* w = active_window(windows_);
  return w ? id_of(*w) : 0;
}

int32_t kwin_desktop::set_foreground_window(window_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting() || !scripts_.usable() || window == 0 || window > keys_.size()) return 0;
  std::string key = keys_[window - 1];
  int r = scripts_.activate(key.c_str());
  // The list changed with the activation.
  windows_stale_ = true;
  return r == 0 ? 1 : 0;
}

}  // namespace platform::kwin
