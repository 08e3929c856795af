// platform/desktop.h -- synthetic input and window queries, in the desktop's own coordinates.
//
// Coordinates are those of the interactive desktop: the primary monitor's top-left corner is
// (0, 0) and the virtual screen is the union of all monitors (it may reach into negative
// values). Flags, keys and metric indexes are the values the input layer speaks in; a backend
// maps them onto its system. Every call may be made from any thread; a backend serialises its
// own use of the system.
//
// Backends: the system's desktop (on Linux X11 or a Wayland compositor's, chosen at start by
// desktop_open) unless a test installs its own with
// install_desktop. Without a usable display the system's desktop does nothing: injections are
// dropped and queries answer "nothing there" (0, no window, no process).
#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

using window_t = uint64_t;  // 0 is no window

struct point {
  int32_t x;
  int32_t y;
};

// mouse_event flags. Several may be combined; they take effect in the order listed.
constexpr uint32_t mouse_move = 0x0001;         // relative motion by (dx, dy)
constexpr uint32_t mouse_left_down = 0x0002;
constexpr uint32_t mouse_left_up = 0x0004;
constexpr uint32_t mouse_right_down = 0x0008;
constexpr uint32_t mouse_right_up = 0x0010;
constexpr uint32_t mouse_middle_down = 0x0020;
constexpr uint32_t mouse_middle_up = 0x0040;
constexpr uint32_t mouse_x_down = 0x0080;       // the extended button
constexpr uint32_t mouse_x_up = 0x0100;
constexpr uint32_t mouse_wheel = 0x0800;        // data: signed amount, 120 to a notch, + away
constexpr uint32_t mouse_hwheel = 0x1000;       // data: signed amount, + to the right
constexpr uint32_t mouse_virtual_desk = 0x4000; // with mouse_absolute: over the virtual screen
constexpr uint32_t mouse_absolute = 0x8000;     // with mouse_move: (dx, dy) normalised 0..65536,
                                                // 0 the left or top edge and 65536 one past the
                                                // right or bottom one, over the primary monitor;
                                                // with mouse_virtual_desk over the virtual screen,
                                                // 0 being its left and top (76, 77)
constexpr int32_t wheel_delta = 120;            // one notch
constexpr int32_t absolute_scale = 65536;       // the normalised coordinate range

// keybd_event flags and the keys the input layer presses.
constexpr uint32_t key_down = 0;
constexpr uint32_t key_up = 0x0002;
constexpr uint8_t vk_shift = 0x10;
constexpr uint8_t vk_control = 0x11;
constexpr uint8_t vk_menu = 0x12;  // Alt

// press_key's keys: the virtual-key codes of the keys typing names, or a character's key.
constexpr uint32_t vk_back = 0x08;
constexpr uint32_t vk_tab = 0x09;
constexpr uint32_t vk_return = 0x0D;
constexpr uint32_t vk_escape = 0x1B;
constexpr uint32_t vk_space = 0x20;
constexpr uint32_t vk_prior = 0x21;  // Page Up
constexpr uint32_t vk_next = 0x22;   // Page Down
constexpr uint32_t vk_end = 0x23;
constexpr uint32_t vk_home = 0x24;
constexpr uint32_t vk_left = 0x25;
constexpr uint32_t vk_up = 0x26;
constexpr uint32_t vk_right = 0x27;
constexpr uint32_t vk_down = 0x28;
constexpr uint32_t vk_snapshot = 0x2C;  // Print Screen
constexpr uint32_t vk_insert = 0x2D;
constexpr uint32_t vk_delete = 0x2E;
constexpr uint32_t vk_lwin = 0x5B;  // Super
constexpr uint32_t vk_apps = 0x5D;  // Menu
constexpr uint32_t vk_f1 = 0x70;    // F1 to F12 follow one another
constexpr uint32_t vk_f12 = 0x7B;
constexpr uint32_t vk_volume_mute = 0xAD;
constexpr uint32_t vk_volume_down = 0xAE;
constexpr uint32_t vk_volume_up = 0xAF;
constexpr uint32_t vk_media_next_track = 0xB0;
constexpr uint32_t vk_media_prev_track = 0xB1;
constexpr uint32_t vk_media_play_pause = 0xB3;
// The key that types a character: key_character + its code point (lower-case for letters).
constexpr uint32_t key_character = 0x01000000;

// get_system_metrics indexes.
constexpr int32_t sm_cxscreen = 0;           // primary monitor's width
constexpr int32_t sm_cyscreen = 1;           // primary monitor's height
constexpr int32_t sm_xvirtualscreen = 76;    // virtual screen's left
constexpr int32_t sm_yvirtualscreen = 77;    // virtual screen's top
constexpr int32_t sm_cxvirtualscreen = 78;   // virtual screen's width
constexpr int32_t sm_cyvirtualscreen = 79;   // virtual screen's height

// Room for an executable's path, its NUL included; longer paths are cut to it.
constexpr uint32_t image_path_size = 512;

// One desktop. The free functions below reach the installed one.
class desktop_backend {
 public:
  virtual ~desktop_backend() = default;
  virtual void mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) = 0;
  virtual void keybd_event(uint8_t key, uint32_t flags) = 0;
  // Non-zero on success. The desktop keeps the cursor on its monitors.
  virtual int32_t set_cursor_pos(int32_t x, int32_t y) = 0;
  // Non-zero on success; `*p` is left alone on failure.
  virtual int32_t get_cursor_pos(point* p) = 0;
  // 0 for an unknown index or without a display.
  virtual int32_t get_system_metrics(int32_t index) = 0;
  // The window at that point, or 0.
  virtual window_t window_from_point(point p) = 0;
  // The top-level window that holds `window` (itself when it is one), or 0.
  virtual window_t get_ancestor_root(window_t window) = 0;
  // The process that owns the window, 0 when it is not known.
  virtual uint32_t get_window_process_id(window_t window) = 0;
  // The process's executable path into `path` (NUL-terminated, cut to `size` - 1 bytes):
  // its length, or 0 with `path` empty when the process cannot be read.
  virtual uint32_t process_image_path(uint32_t pid, char* path, uint32_t size) = 0;
  virtual window_t get_foreground_window() = 0;
  // Non-zero when the request was made; 0 when the desktop refused it then and there (Windows
  // does when the user's own input came last), which the input layer asks again on the next
  // scroll. A desktop may still refuse a request it took.
  virtual int32_t set_foreground_window(window_t window) = 0;

  // Typing. A backend without it keeps these, which do nothing.
  // Presses (flags key_down) or releases (key_up) one key: vk_shift, vk_control, vk_menu, a vk_
  // code above, or key_character + a code point. The caller releases what it pressed.
  virtual void press_key(uint32_t key, uint32_t flags) {
    (void)key;
    (void)flags;
  }
  // Types `count` characters (Unicode code points, no control characters among them) as they
  // stand, whatever the keyboard's layout, and leaves no key pressed and the layout as it was.
  virtual void type_text(const uint32_t* text, uint32_t count) {
    (void)text;
    (void)count;
  }
  // Said just before the cursor read of a step of (dx, dy) that no edge rule turns, from any
  // point of the virtual screen: the desktop may answer that read from the position it keeps
  // instead of asking the system, and make the motion to the read point plus (dx, dy) that
  // follows on the same thread a relative one, so that the step starts from wherever the
  // pointer really is. The default does nothing.
  virtual void plain_step_ahead(int32_t dx, int32_t dy) {
    (void)dx;
    (void)dy;
  }
  // Between begin_batch and end_batch the injections of the calling thread may wait in the
  // desktop and leave together at end_batch. The default sends each at once.
  virtual void begin_batch() {}
  virtual void end_batch() {}
};

// The system's desktop; never null.
desktop_backend* system_desktop();

// The installed desktop, null for the system's. Tests install theirs before any thread injects.
inline std::atomic<desktop_backend*> installed_desktop{nullptr};

// Installs `backend` (null: the system's again); returns the one installed before.
inline desktop_backend* install_desktop(desktop_backend* backend) {
  return installed_desktop.exchange(backend);
}

inline desktop_backend* current_desktop() {
  desktop_backend* d = installed_desktop.load(std::memory_order_acquire);
  return d ? d : system_desktop();
}

inline void mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) {
  current_desktop()->mouse_event(flags, dx, dy, data);
}
inline void keybd_event(uint8_t key, uint32_t flags) { current_desktop()->keybd_event(key, flags); }
inline int32_t set_cursor_pos(int32_t x, int32_t y) { return current_desktop()->set_cursor_pos(x, y); }
inline int32_t get_cursor_pos(point* p) { return current_desktop()->get_cursor_pos(p); }
inline int32_t get_system_metrics(int32_t index) { return current_desktop()->get_system_metrics(index); }
inline window_t window_from_point(point p) { return current_desktop()->window_from_point(p); }
inline window_t get_ancestor_root(window_t w) { return current_desktop()->get_ancestor_root(w); }
inline uint32_t get_window_process_id(window_t w) { return current_desktop()->get_window_process_id(w); }
inline uint32_t process_image_path(uint32_t pid, char* path, uint32_t size) {
  return current_desktop()->process_image_path(pid, path, size);
}
inline window_t get_foreground_window() { return current_desktop()->get_foreground_window(); }
inline int32_t set_foreground_window(window_t w) { return current_desktop()->set_foreground_window(w); }
inline void press_key(uint32_t key, uint32_t flags) { current_desktop()->press_key(key, flags); }
inline void type_text(const uint32_t* text, uint32_t count) { current_desktop()->type_text(text, count); }
inline void plain_step_ahead(int32_t dx, int32_t dy) { current_desktop()->plain_step_ahead(dx, dy); }

// The injections one thread makes while it holds this leave together: at send(), and at its
// end whatever way the holder's scope is left. One read's commands are one batch.
class input_batch {
 public:
  input_batch() : desktop_(current_desktop()) { desktop_->begin_batch(); }
  ~input_batch() { desktop_->end_batch(); }
  input_batch(const input_batch&) = delete;
  input_batch& operator=(const input_batch&) = delete;
  // What was held leaves now; what follows is held again.
  void send() {
    desktop_->end_batch();
    desktop_->begin_batch();
  }

 private:
  desktop_backend* desktop_;
};

// Opens the system's desktop, once, at start (main thread, before any reader exists).
// Null when synthetic input works; otherwise why it is off (static text), and every call of the
// system's desktop does nothing. The first call also arranges that whatever buttons and keys
// the system's desktop still holds are released at exit (see release_desktop_input).
const char* desktop_open();

// What drives the input, for the start-up line (static text, "x11 (XTest)" say); null until
// desktop_open has succeeded.
const char* desktop_name();

// Releases every button and key that the system's desktop pressed and has not released, and
// stops all later injection (queries still answer). Safe to call more than once and from any
// thread; desktop_open registers it to run at exit, since presses made through the system's
// test extension outlive the process.
void release_desktop_input();

// The same release for a path that ends the process without exit-time cleanups (a signal's
// default action): null until desktop_open has run. Header-only, so that any part of the layer
// may call it without linking the desktop.
inline std::atomic<void (*)()> desktop_release_hook{nullptr};

// Where a backend says what changes while the server runs (input refused, the desktop gone and
// back): one line of text without its line end. Set at start by the input layer; null drops it.
inline std::atomic<void (*)(const char* line)> desktop_notice_hook{nullptr};

}  // namespace platform
