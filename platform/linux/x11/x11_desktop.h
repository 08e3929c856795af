// platform/linux/x11/x11_desktop.h -- the X11 desktop's own record, shared by the files of the
// backend (x11_desktop.cpp opens, releases and reads events, x11_outputs.cpp the monitors,
// x11_pointer.cpp motion, buttons, wheel and batches, x11_keys.cpp the keys, x11_windows.cpp
// windows and owners, x11_window_cache.cpp what is kept of them between calls).
//
// One display connection serves every thread; `lock_` keeps requests from interleaving and
// guards all state below it: the desktop's calls take it, the private helpers expect it held.
// The X screen is presented in the desktop's coordinates: the primary monitor's top-left corner
// is (0, 0).
#pragma once
#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/desktop.h"
#include "platform/linux/x11/x11_typing.h"

namespace platform::x11 {

// Keys of the input layer and their keysyms (x11_keys.cpp).
struct key_map {
  uint8_t key;
  KeySym keysym;
};
extern const key_map key_maps[];
constexpr size_t key_count = 3;

constexpr unsigned max_button = 31;  // held buttons are a bit mask

// Bounds of the search for the client window inside a window manager's frame.
constexpr int client_search_depth = 6;
constexpr int client_search_windows = 256;
constexpr int ancestor_walk_depth = 64;
constexpr long client_list_max = 4096;

// What is kept of the windows met: the top-level of a window and its owner, while no event
// says that a window on the way has gone or moved (x11_window_cache.cpp).
constexpr int window_cache_size = 16;
constexpr int window_chain_max = 16;  // windows watched per entry; a longer way is not kept
struct window_entry {
  Window window = None;  // the window asked about
  Window top = None;     // its top-level
  Window chain[window_chain_max] = {};  // every window on the way from `window` to `top`
  int chain_length = 0;
  uint32_t pid = 0;
  bool pid_known = false;
  uint64_t used = 0;  // for the choice of the entry to replace
};
// A kept answer is taken only while the connection's events are current: within this many
// calls after a pointer query, whose round trip brought in every event sent before its reply
// (events and replies come in order), and once those events have been read. One window lookup
// of the input layer is the pointer query and five calls after it. Any other call first makes a
// round trip of its own, so that it sees what changed before it.
constexpr uint64_t current_calls = 5;

struct rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Rounds a * b / c to the nearest integer, halves away from zero (c > 0).
int64_t scale_rounded(int64_t a, int64_t b, int64_t c);
int32_t clamp32(int64_t v, int64_t lo, int64_t hi);

class x11_desktop final : public desktop_backend {
 public:
  const char* open();
  void release_held();
  void lost_connection() { dead_ = true; }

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
  void plain_step_ahead(int32_t dx, int32_t dy) override;
  void begin_batch() override;
  void end_batch() override;
  void press_key(uint32_t key, uint32_t flags) override;
  void type_text(const uint32_t* text, uint32_t count) override;
  // The typing timer's call: puts back the spare key codes whose time has come.
  void put_back_keys();

 private:
  bool usable() const { return dpy_ != nullptr && !dead_; }
  bool injecting() const { return usable() && !released_; }
  void read_pending_events();
  void refresh_monitors();
  void refresh_keycodes();
  void motion_to(int64_t x, int64_t y);
  void move_to(int64_t x, int64_t y);
  void keep_position(int64_t x, int64_t y);
  void step_position(int32_t dx, int32_t dy);
  void injected();
  bool virtual_covers_root() const {
    return virtual_.left == 0 && virtual_.top == 0 && virtual_.width == root_size_.width &&
           virtual_.height == root_size_.height;
  }
  void button(unsigned b, bool press);
  void turn_wheel(int axis, int32_t amount);
  bool has_wm_state(Window w);
  Window client_below(Window* children, unsigned count, Window* way, int* way_length);
  Window top_level(Window w, Window* way, int* way_length);
  Window top_level(Window w) {
    Window way[window_chain_max];
    int way_length = 0;
    return top_level(w, way, &way_length);
  }
  Window active_window();
  bool still_holds(Window outer, Window top);
  bool manager_keeps_active_window();
  bool read_manager_support();
  // x11_window_cache.cpp
  bool events_current() const { return pointer_call_ != 0 && calls_ - pointer_call_ <= current_calls; }
  void make_events_current();
  void note_window_event(const XEvent& e);
  window_entry* kept_window(Window w);
  window_entry* kept_top(Window top);
  void keep_window(Window w, Window top, const Window* chain, int chain_length);
  void forget_window(Window w);
  void forget_windows();
  bool read_client_list();
  bool is_listed_client(Window w) const;

  std::mutex lock_;
  Display* dpy_ = nullptr;
  bool dead_ = false;      // the connection broke: never touched again
  bool released_ = false;  // held input was let go for the exit: inject nothing more
  bool opened_ = false;
  int screen_ = 0;
  Window root_ = 0;
  int randr_event_base_ = -1;
  bool has_xres_ = false;
  Atom wm_state_ = None;
  Atom net_wm_pid_ = None;
  Atom net_active_window_ = None;
  Atom net_supported_ = None;
  Atom net_supporting_wm_check_ = None;
  Atom net_client_list_ = None;
  KeyCode keycodes_[key_count] = {};
  rect primary_;
  rect virtual_;
  rect root_size_;
  int32_t wheel_carry_[2] = {0, 0};
  uint32_t held_buttons_ = 0;
  KeyCode held_keys_[key_count] = {};  // the code each key was pressed with; 0 when up
  char reason_[160] = {};
  x11_typing typing_;  // spare key codes and keys held for typing (x11_typing.cpp)

  // The window under the pointer as the last pointer query saw it (0: none yet). A window query
  // for the same point made right after it (no other call between) takes it instead of asking
  // again.
  uint64_t calls_ = 0;
  uint64_t pointer_call_ = 0;
  int pointer_x_ = 0, pointer_y_ = 0;
  Window pointer_child_ = None;
  // Where the pointer is after our own motions, root coordinates: what the last pointer query
  // saw, moved by every motion made since. Unknown until the first query.
  bool kept_known_ = false;
  int32_t kept_x_ = 0, kept_y_ = 0;
  // The last outer window looked up and its top-level, checked again before each reuse; for a
  // desktop without a manager's client list, where nothing else is kept.
  Window cached_outer_ = None;
  Window cached_top_ = None;
  window_entry windows_[window_cache_size];
  // Counts the events that may change a top-level: a lookup is kept only when none came while
  // it asked (their forgetting found nothing to forget yet).
  uint64_t window_events_ = 0;
  uint64_t window_uses_ = 0;
  // The manager's client list, read when needed and kept until the root's property changes.
  bool client_list_known_ = false;
  bool client_list_present_ = false;
  long client_count_ = 0;
  unsigned long client_list_[client_list_max] = {};
  // Whether a manager keeps _NET_ACTIVE_WINDOW (-1 not known) and its check window, kept until
  // the root's properties change or the check window goes.
  int manager_support_ = -1;
  Window manager_check_ = None;
  // The root's _NET_ACTIVE_WINDOW, kept until it changes.
  bool active_known_ = false;
  Window active_ = None;
  std::chrono::steady_clock::time_point last_event_read_{};
};

}  // namespace platform::x11
