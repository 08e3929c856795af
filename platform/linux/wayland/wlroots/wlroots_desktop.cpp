// platform/linux/wayland/wlroots/wlroots_desktop.cpp -- the desktop on a wlroots compositor:
// injection through the virtual pointer and keyboard, the outputs from xdg-output, the pointer's
// position kept here, windows and focus through sway's IPC ($SWAYSOCK; without it the default
// profile applies to every window and nothing is raised).
//
// The outputs come from xdg-output rather than sway's get_outputs: sway 1.7 sends no IPC event
// when they change, while xdg-output brings each change on the connection the backend holds.
//
// One connection to the compositor serves every thread; `lock_` serialises its use and guards
// all state. The compositor tells no client where the pointer is, so the backend places it at
// start (the primary output's centre) and moves it only by absolute motion to the positions it
// computes, held to the outputs as the compositor holds it.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/desktop.h"
#include "platform/linux/desktop/choice.h"
#include "platform/linux/desktop/process_image.h"
#include "platform/linux/desktop/wheel.h"
#include "platform/linux/wayland/buttons.h"
#include "platform/linux/wayland/keymap.h"
#include "platform/linux/wayland/layout.h"
#include "platform/linux/wayland/layout_watch.h"
#include "platform/linux/wayland/wlroots/session.h"
#include "platform/linux/wayland/wlroots/sway_ipc.h"
#include "platform/linux/wayland/wlroots/tree.h"
#include "platform/linux/wayland/wlroots/typist.h"

namespace platform {
namespace {

using wayland::box;
using wayland::output_layout;

// Events right after a new virtual device appears can be lost (seen on sway 1.7): the seat
// announces the device to its clients, and a client sees nothing of it until it holds the
// device's pointer or keyboard object. The backend waits this long once, at start, then places
// the pointer again for good.
constexpr std::chrono::milliseconds device_settle{150};

// The window tree is read again when sway reports a change of windows or workspaces, and at least
// this often: a change that sends no event (a tiled window resized, say) is seen this late at most.
constexpr std::chrono::milliseconds tree_max_age{100};
constexpr const char* tree_events = "[\"window\",\"workspace\"]";

constexpr const char* label_with_windows = "wayland (wlroots virtual pointer)";
constexpr const char* label_without_windows =
    "wayland (wlroots virtual pointer; no window IPC: the default profile applies)";

class wlroots_desktop final : public desktop_backend {
 public:
  const char* open();
  void release_held();
  const char* label() const { return windows_known_ ? label_with_windows : label_without_windows; }

  void mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) override;
  void keybd_event(uint8_t key, uint32_t flags) override;
  int32_t set_cursor_pos(int32_t x, int32_t y) override;
  int32_t get_cursor_pos(point* p) override;
  int32_t get_system_metrics(int32_t index) override;
  window_t window_from_point(point p) override;
  window_t get_ancestor_root(window_t window) override;
  uint32_t get_window_process_id(window_t window) override;
  uint32_t process_image_path(uint32_t pid, char* path, uint32_t size) override;
  window_t get_foreground_window() override;
  int32_t set_foreground_window(window_t window) override;
  void press_key(uint32_t key, uint32_t flags) override;
  void type_text(const uint32_t* text, uint32_t count) override;

 private:
  bool usable() const { return opened_ok_ && session_.alive(); }
  bool injecting() const { return usable() && !released_; }
  void read_events();
  void place(int64_t x, int64_t y);
  bool read_tree();
  bool current_tree();
  uint32_t modifiers() const;
  uint32_t profile_modifiers() const;

  std::mutex lock_;
  wlroots::session session_;
  wlroots::typist typist_{&session_};
  wlroots::sway_ipc ipc_;
  wlroots::sway_ipc events_;  // window and workspace events: the tree snapshot is stale
  bool opened_ = false;
  bool opened_ok_ = false;
  bool released_ = false;
  bool windows_known_ = false;
  point pointer_{0, 0};  // layout coordinates
  wayland::layout_watch layout_watch_;
  int32_t wheel_carry_[2] = {0, 0};
  wayland::held_buttons held_buttons_;
  bool held_keys_[wayland::key_code_count] = {};
  wlroots::tree_snapshot tree_;
  bool tree_valid_ = false;
  std::chrono::steady_clock::time_point tree_time_{};
  std::string reply_;
  char reason_[300] = {};
};

void release_at_exit() { release_desktop_input(); }

const char* wlroots_desktop::open() {
  std::lock_guard<std::mutex> guard(lock_);
  if (opened_) return opened_ok_ ? nullptr : reason_;
  opened_ = true;
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) {
    std::snprintf(reason_, sizeof reason_, "no Wayland display ($WAYLAND_DISPLAY is not set)");
    return reason_;
  }
  if (session_.open(reason_, sizeof reason_)) return reason_;
  opened_ok_ = true;
  const char* sock = std::getenv("SWAYSOCK");
  windows_known_ = sock && *sock && ipc_.connect(sock) == 0;
  // Without the events every window query reads the tree.
  if (windows_known_ && events_.connect(sock) == 0) (void)events_.subscribe(tree_events);
  layout_watch_.seen(session_);
  point centre = wayland::primary_centre(session_.layout());
  place(centre.x, centre.y);
  // The settling wait: the compositor's events are taken in meanwhile, then the pointer is placed
  // again, now for good.
  auto until = std::chrono::steady_clock::now() + device_settle;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    poll(nullptr, 0, static_cast<int>(left > 0 ? left : 1));
    session_.read_events();
  }
  place(centre.x, centre.y);
  session_.roundtrip();
  std::atexit(release_at_exit);
  desktop_release_hook.store(release_at_exit);
  return nullptr;
}

void wlroots_desktop::release_held() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) {
    released_ = true;
    return;
  }
  held_buttons_.release_all([this](uint32_t code) { session_.button(code, false); });
  for (size_t i = 0; i < wayland::key_code_count; ++i) {
    if (!held_keys_[i]) continue;
    held_keys_[i] = false;
    session_.key(i, false, modifiers());
  }
  typist_.release_all(profile_modifiers());
  released_ = true;
  // The releases must reach the compositor before the process ends.
  session_.roundtrip();
}

// Takes in the compositor's events; a new layout puts the pointer back on an output.
void wlroots_desktop::read_events() {
  point p;
  if (!layout_watch_.pointer_moved(session_, pointer_, &p)) return;
  if (injecting()) {
    place(p.x, p.y);
    session_.flush();
  } else {
    pointer_ = p;
  }
}

// The modifiers keybd_event holds (a profile's), then with those typing holds.
uint32_t wlroots_desktop::profile_modifiers() const {
  uint32_t mods = 0;
  for (size_t i = 0; i < wayland::key_code_count; ++i) {
    if (held_keys_[i]) mods |= session_.modifier_mask(i);
  }
  return mods;
}

uint32_t wlroots_desktop::modifiers() const { return profile_modifiers() | typist_.modifiers(); }

// Moves the pointer to the layout point nearest to (x, y) and keeps it as the position.
void wlroots_desktop::place(int64_t x, int64_t y) {
  pointer_ = wayland::nearest_on_layout(session_.layout(), x, y);
  session_.move_to(pointer_.x, pointer_.y, wayland::layout_bounds(session_.layout()));
}

void wlroots_desktop::mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  read_events();
  if (flags & mouse_move) {
    const output_layout& layout = session_.layout();
    if (flags & mouse_absolute) {
      point target = wayland::point_from_normalised(wayland::absolute_area(layout, flags), dx, dy);
      place(target.x, target.y);
    } else if (dx != 0 || dy != 0) {
      // Relative motion as a pointer device makes it; the compositor holds it to the outputs by
      // the same rule as nearest_on_layout.
      session_.move_by(dx, dy);
      pointer_ = wayland::nearest_on_layout(layout, int64_t{pointer_.x} + dx, int64_t{pointer_.y} + dy);
    }
  }
  for (const wayland::button_flag& f : wayland::button_flags) {
    if (!(flags & f.flag)) continue;
    session_.button(f.code, f.press);
    held_buttons_.set(f.code, f.press);
  }
  // Away from the user is up on the wheel: a negative vertical axis.
  if (flags & mouse_wheel) session_.axis(wlroots::axis_vertical, -wheel_notches(&wheel_carry_[0], data));
  if (flags & mouse_hwheel) session_.axis(wlroots::axis_horizontal, wheel_notches(&wheel_carry_[1], data));
  session_.flush();
}

void wlroots_desktop::keybd_event(uint8_t key, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  int i = wayland::key_index(key);
  if (i < 0) return;
  bool press = !(flags & key_up);
  held_keys_[i] = press;
  session_.key(static_cast<size_t>(i), press, modifiers());
  session_.flush();
}

void wlroots_desktop::press_key(uint32_t key, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  typist_.press(key, !(flags & key_up), profile_modifiers());
  session_.flush();
}

void wlroots_desktop::type_text(const uint32_t* text, uint32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return;
  typist_.type(text, count, profile_modifiers());
  session_.flush();
}

int32_t wlroots_desktop::set_cursor_pos(int32_t x, int32_t y) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting()) return 0;
  read_events();
  const output_layout& layout = session_.layout();
  box primary = layout.count ? layout.outputs[0] : box{};
  place(int64_t{x} + primary.left, int64_t{y} + primary.top);
  session_.flush();
  return 1;
}

int32_t wlroots_desktop::get_cursor_pos(point* p) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable()) return 0;
  read_events();
  const output_layout& layout = session_.layout();
  box primary = layout.count ? layout.outputs[0] : box{};
  p->x = pointer_.x - primary.left;
  p->y = pointer_.y - primary.top;
  return 1;
}

int32_t wlroots_desktop::get_system_metrics(int32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable()) return 0;
  read_events();
  const output_layout& layout = session_.layout();
  box primary = layout.count ? layout.outputs[0] : box{};
  box all = wayland::layout_bounds(layout);
  switch (index) {
    case sm_cxscreen: return primary.width;
    case sm_cyscreen: return primary.height;
    case sm_xvirtualscreen: return all.left - primary.left;
    case sm_yvirtualscreen: return all.top - primary.top;
    case sm_cxvirtualscreen: return all.width;
    case sm_cyvirtualscreen: return all.height;
    default: return 0;
  }
}

// A fresh snapshot of the shown windows; false (and an empty one) when the IPC failed.
bool wlroots_desktop::read_tree() {
  tree_valid_ = windows_known_ && ipc_.request(wlroots::ipc_get_tree, std::string(), &reply_) == 0 &&
                wlroots::parse_tree(reply_.data(), reply_.size(), &tree_) == 0;
  if (!tree_valid_) {
    tree_.count = 0;
    tree_.focused = wlroots::tree_window{};
    return false;
  }
  tree_time_ = std::chrono::steady_clock::now();
  return true;
}

// The snapshot, read again unless it is young and sway has reported no change since. A get_tree
// costs sway hundreds of microseconds; scrolling over one window asks for it on every message.
bool wlroots_desktop::current_tree() {
  if (!tree_valid_ || !events_.connected() || events_.drain_events() != 0 ||
      std::chrono::steady_clock::now() - tree_time_ >= tree_max_age) {
    return read_tree();
  }
  return true;
}

window_t wlroots_desktop::window_from_point(point p) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable() || !current_tree()) return 0;
  const output_layout& layout = session_.layout();
  box primary = layout.count ? layout.outputs[0] : box{};
  const wlroots::tree_window* w = wlroots::window_at(tree_, p.x + primary.left, p.y + primary.top);
  return w ? static_cast<window_t>(w->id) : 0;
}

// Every window the tree yields is a top-level view.
window_t wlroots_desktop::get_ancestor_root(window_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  return usable() ? window : 0;
}

uint32_t wlroots_desktop::get_window_process_id(window_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable() || window == 0) return 0;
  int64_t id = static_cast<int64_t>(window);
  // The snapshot of the window query just before names it, unless the window is new since.
  const wlroots::tree_window* w = wlroots::window_by_id(tree_, id);
  if (!w && read_tree()) w = wlroots::window_by_id(tree_, id);
  return w ? w->pid : 0;
}

uint32_t wlroots_desktop::process_image_path(uint32_t pid, char* path, uint32_t size) {
  return linux_process_image_path(pid, path, size);
}

window_t wlroots_desktop::get_foreground_window() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable() || !read_tree()) return 0;
  return static_cast<window_t>(tree_.focused.id);
}

int32_t wlroots_desktop::set_foreground_window(window_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!injecting() || !windows_known_ || window == 0) return 0;
  char command[64];
  std::snprintf(command, sizeof command, "[con_id=%llu] focus", static_cast<unsigned long long>(window));
  if (ipc_.request(wlroots::ipc_run_command, command, &reply_) != 0) return 0;
  return 1;
}

wlroots_desktop* desktop_instance() {
  // Never destroyed: reader threads may still call in while the process exits.
  static wlroots_desktop* d = new wlroots_desktop;
  return d;
}

desktop_backend* wlroots_instance() { return desktop_instance(); }
const char* wlroots_open() { return desktop_instance()->open(); }
void wlroots_release() { desktop_instance()->release_held(); }
const char* wlroots_label() { return desktop_instance()->label(); }

}  // namespace

const desktop_candidate& wlroots_candidate() {
  static const desktop_candidate c{"wlroots", true, wlroots_instance, wlroots_open, wlroots_release, wlroots_label};
  return c;
}

}  // namespace platform
