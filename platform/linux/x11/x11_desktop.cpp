// platform/linux/x11/x11_desktop.cpp -- the desktop on X11: XTest injection, RandR monitors,
// EWMH foreground, X-Resource owners.
//
// One display connection serves every thread; `lock` keeps requests from interleaving and
// guards all state below it. The X screen is presented in the desktop's coordinates: the
// primary monitor's top-left corner is (0, 0).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/desktop.h"
#include "platform/linux/desktop/choice.h"

namespace platform {
namespace {

// Buttons of the X pointer for the mouse_event flags, in the order they take effect.
struct button_flag {
  uint32_t flag;
  unsigned button;
  bool press;
};
constexpr button_flag button_flags[] = {
    {mouse_left_down, 1, true},   {mouse_left_up, 1, false},
    {mouse_right_down, 3, true},  {mouse_right_up, 3, false},
    {mouse_middle_down, 2, true}, {mouse_middle_up, 2, false},
    {mouse_x_down, 8, true},      {mouse_x_up, 8, false},
};
constexpr unsigned max_button = 31;  // held buttons are a bit mask

// Keys of the input layer and their keysyms.
struct key_map {
  uint8_t key;
  KeySym keysym;
};
constexpr key_map key_maps[] = {
    {vk_shift, XK_Shift_L},
    {vk_control, XK_Control_L},
    {vk_menu, XK_Alt_L},
};
constexpr size_t key_count = sizeof key_maps / sizeof key_maps[0];

// Wheel buttons: one click per wheel_delta. Index 0 vertical, 1 horizontal.
struct wheel_axis {
  unsigned positive;  // away from the user / to the right
  unsigned negative;
};
constexpr wheel_axis wheel_axes[2] = {{4, 5}, {7, 6}};
// A wheel message carries a 16-bit delta; larger amounts are held to it, so that one command
// can never queue millions of clicks.
constexpr int32_t wheel_amount_max = 32767;
constexpr int32_t wheel_amount_min = -32768;

// Bounds of the search for the client window inside a window manager's frame.
constexpr int client_search_depth = 6;
constexpr int client_search_windows = 256;
constexpr int ancestor_walk_depth = 64;
constexpr long client_list_max = 4096;

// How stale the monitor layout may be at most, beyond the next call.
constexpr std::chrono::milliseconds event_read_interval{1};

// _NET_ACTIVE_WINDOW message source: a pager, which managers obey without focus-stealing rules.
constexpr long net_active_source_pager = 2;

struct rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The error of the request that failed last; a vanished window is a result, not a crash.
int last_x_error = 0;
int on_x_error(Display*, XErrorEvent* e) {
  last_x_error = e->error_code;
  return 0;
}

// Rounds a * b / c to the nearest integer, halves away from zero (c > 0).
int64_t scale_rounded(int64_t a, int64_t b, int64_t c) {
  int64_t p = a * b;
  int64_t q = p / c;
  int64_t r = p % c;
  if (2 * (r < 0 ? -r : r) >= c) q += (p < 0) ? -1 : 1;
  return q;
}

int32_t clamp32(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

class x11_desktop;
x11_desktop* the_desktop = nullptr;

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

 private:
  bool usable() const { return dpy_ != nullptr && !dead_; }
  bool injecting() const { return usable() && !released_; }
  void read_pending_events();
  void refresh_monitors();
  void motion_to(int64_t x, int64_t y);
  void button(unsigned b, bool press);
  void turn_wheel(int axis, int32_t amount);
  bool has_wm_state(Window w);
  Window client_below(Window* children, unsigned count);
  Window top_level(Window w);
  bool still_holds(Window outer, Window top);
  bool manager_keeps_active_window();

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
  int32_t wheel_carry_[2] = {0, 0};
  uint32_t held_buttons_ = 0;
  KeyCode held_keys_[key_count] = {};  // the code each key was pressed with; 0 when up
  char reason_[160] = {};

  // The window under the pointer as the last pointer query saw it. A window query for the same
  // point made right after it (no other call between) takes it instead of asking again.
  uint64_t calls_ = 0;
  uint64_t pointer_call_ = 0;
  int pointer_x_ = 0, pointer_y_ = 0;
  Window pointer_child_ = None;
  // The last outer window looked up and its top-level, checked again before each reuse.
  Window cached_outer_ = None;
  Window cached_top_ = None;
  std::chrono::steady_clock::time_point last_event_read_{};
};

// Without these two hooks Xlib ends the process when the X server goes away; the server must go
// on serving without synthetic input instead. The lock is held: the error comes from inside a
// call made under it.
int on_x_io_error(Display*) {
  if (the_desktop) the_desktop->lost_connection();
  return 0;
}
void on_x_io_error_exit(Display*, void*) {
  if (the_desktop) the_desktop->lost_connection();
}

void release_at_exit() { release_desktop_input(); }

const char* x11_desktop::open() {
  std::lock_guard<std::mutex> guard(lock_);
  if (opened_) return dpy_ ? nullptr : reason_;
  opened_ = true;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    std::snprintf(reason_, sizeof reason_, "no display ($DISPLAY is not set)");
    return reason_;
  }
  XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_x_io_error);
  Display* d = XOpenDisplay(name);
  if (!d) {
    std::snprintf(reason_, sizeof reason_, "cannot open display \"%.100s\"", name);
    return reason_;
  }
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    std::snprintf(reason_, sizeof reason_, "display \"%.100s\" has no XTEST extension", name);
    return reason_;
  }
  XSetIOErrorExitHandler(d, on_x_io_error_exit, nullptr);
  dpy_ = d;
  screen_ = DefaultScreen(d);
  root_ = RootWindow(d, screen_);
  if (XRRQueryExtension(d, &randr_event_base_, &error_base)) {
    XRRSelectInput(d, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  } else {
    randr_event_base_ = -1;
  }
  // A new monitor layout also shows as a new root geometry.
  XSelectInput(d, root_, StructureNotifyMask);
  int xres_major = 0, xres_minor = 0;
  has_xres_ = XResQueryExtension(d, &event_base, &error_base) &&
              XResQueryVersion(d, &xres_major, &xres_minor) &&
              (xres_major > 1 || (xres_major == 1 && xres_minor >= 2));
  wm_state_ = XInternAtom(d, "WM_STATE", False);
  net_wm_pid_ = XInternAtom(d, "_NET_WM_PID", False);
  net_active_window_ = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  net_supported_ = XInternAtom(d, "_NET_SUPPORTED", False);
  net_supporting_wm_check_ = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  net_client_list_ = XInternAtom(d, "_NET_CLIENT_LIST", False);
  for (size_t i = 0; i < key_count; ++i) keycodes_[i] = XKeysymToKeycode(d, key_maps[i].keysym);
  refresh_monitors();
  std::atexit(release_at_exit);
  desktop_release_hook.store(release_at_exit);
  return nullptr;
}

void x11_desktop::release_held() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!usable() || released_) {
    released_ = true;
    return;
  }
  for (unsigned b = 1; b <= max_button; ++b) {
    if (held_buttons_ & (1u << b)) XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
  }
  for (size_t i = 0; i < key_count; ++i) {
    if (held_keys_[i]) XTestFakeKeyEvent(dpy_, held_keys_[i], False, CurrentTime);
    held_keys_[i] = 0;
  }
  held_buttons_ = 0;
  released_ = true;
  // The releases must reach the server before the process ends.
  if (usable()) XSync(dpy_, False);
}

// Takes in what the server has sent (without blocking) and notes monitor changes. The socket is
// read at most once per event_read_interval: a motion asks for the metrics six times.
void x11_desktop::read_pending_events() {
  bool changed = false;
  auto now = std::chrono::steady_clock::now();
  int mode = QueuedAlready;
  if (now - last_event_read_ >= event_read_interval) {
    mode = QueuedAfterReading;
    last_event_read_ = now;
  }
  while (usable() && XEventsQueued(dpy_, mode) > 0) {
    XEvent e;
    XNextEvent(dpy_, &e);
    if (randr_event_base_ >= 0 &&
        (e.type == randr_event_base_ + RRScreenChangeNotify || e.type == randr_event_base_ + RRNotify)) {
      XRRUpdateConfiguration(&e);
      changed = true;
    } else if (e.type == ConfigureNotify && e.xconfigure.window == root_) {
      changed = true;
    } else if (e.type == MappingNotify) {
      // A new keyboard map may move the modifier keys to other key codes.
      XRefreshKeyboardMapping(&e.xmapping);
      for (size_t i = 0; i < key_count; ++i) keycodes_[i] = XKeysymToKeycode(dpy_, key_maps[i].keysym);
    }
  }
  if (changed) refresh_monitors();
}

// The primary monitor (else the first, else the root) and the union of all monitors.
void x11_desktop::refresh_monitors() {
  if (!usable()) return;
  Window r;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  XGetGeometry(dpy_, root_, &r, &x, &y, &w, &h, &border, &depth);
  rect root_rect{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
  int count = 0;
  XRRMonitorInfo* monitors = randr_event_base_ >= 0 ? XRRGetMonitors(dpy_, root_, True, &count) : nullptr;
  if (!monitors || count <= 0) {
    primary_ = root_rect;
    virtual_ = root_rect;
  } else {
    int p = 0;
    for (int i = 0; i < count; ++i) {
      if (monitors[i].primary) {
        p = i;
        break;
      }
    }
    primary_ = {monitors[p].x, monitors[p].y, monitors[p].width, monitors[p].height};
    int32_t left = monitors[0].x, top = monitors[0].y;
    int32_t right = left + monitors[0].width, bottom = top + monitors[0].height;
    for (int i = 1; i < count; ++i) {
      if (monitors[i].x < left) left = monitors[i].x;
      if (monitors[i].y < top) top = monitors[i].y;
      if (monitors[i].x + monitors[i].width > right) right = monitors[i].x + monitors[i].width;
      if (monitors[i].y + monitors[i].height > bottom) bottom = monitors[i].y + monitors[i].height;
    }
    virtual_ = {left, top, right - left, bottom - top};
  }
  if (monitors) XRRFreeMonitors(monitors);
}

// Places the pointer at root coordinates, held to the monitors as the desktop holds it.
void x11_desktop::motion_to(int64_t x, int64_t y) {
  int32_t cx = clamp32(x, virtual_.left, int64_t{virtual_.left} + virtual_.width - 1);
  int32_t cy = clamp32(y, virtual_.top, int64_t{virtual_.top} + virtual_.height - 1);
  XTestFakeMotionEvent(dpy_, screen_, cx, cy, CurrentTime);
}

void x11_desktop::button(unsigned b, bool press) {
  XTestFakeButtonEvent(dpy_, b, press ? True : False, CurrentTime);
  if (b <= max_button) {
    if (press) {
      held_buttons_ |= 1u << b;
    } else {
      held_buttons_ &= ~(1u << b);
    }
  }
}

// Whole clicks of the axis's buttons; the remainder waits for the next turn the same way.
void x11_desktop::turn_wheel(int axis, int32_t amount) {
  if (amount == 0) return;
  int32_t a = clamp32(amount, wheel_amount_min, wheel_amount_max);
  int32_t& carry = wheel_carry_[axis];
  if ((carry > 0 && a < 0) || (carry < 0 && a > 0)) carry = 0;
  int32_t total = carry + a;
  int32_t clicks = total / wheel_delta;
  carry = total % wheel_delta;
  unsigned b = clicks > 0 ? wheel_axes[axis].positive : wheel_axes[axis].negative;
  for (int32_t i = clicks < 0 ? -clicks : clicks; i > 0; --i) {
    XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
  }
}

void x11_desktop::mouse_event(uint32_t flags, int32_t dx, int32_t dy, int32_t data) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!injecting()) return;
  if (flags & mouse_move) {
    if (flags & mouse_absolute) {
      read_pending_events();
      // Normalised coordinates address the virtual screen with its flag, else the primary
      // monitor, as the desktop's absolute input does.
      const rect& over = (flags & mouse_virtual_desk) ? virtual_ : primary_;
      motion_to(over.left + scale_rounded(dx, over.width, absolute_scale),
                over.top + scale_rounded(dy, over.height, absolute_scale));
    } else {
      XTestFakeRelativeMotionEvent(dpy_, dx, dy, CurrentTime);
    }
  }
  for (const button_flag& f : button_flags) {
    if (flags & f.flag) button(f.button, f.press);
  }
  if (flags & mouse_wheel) turn_wheel(0, data);
  if (flags & mouse_hwheel) turn_wheel(1, data);
  XFlush(dpy_);
}

void x11_desktop::keybd_event(uint8_t key, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!injecting()) return;
  for (size_t i = 0; i < key_count; ++i) {
    if (key_maps[i].key != key || !keycodes_[i]) continue;
    if (flags & key_up) {
      // Released with the code it was pressed with, should the keyboard map have changed since.
      XTestFakeKeyEvent(dpy_, held_keys_[i] ? held_keys_[i] : keycodes_[i], False, CurrentTime);
      held_keys_[i] = 0;
    } else {
      XTestFakeKeyEvent(dpy_, keycodes_[i], True, CurrentTime);
      held_keys_[i] = keycodes_[i];
    }
    XFlush(dpy_);
    return;
  }
}

int32_t x11_desktop::set_cursor_pos(int32_t x, int32_t y) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!injecting()) return 0;
  read_pending_events();
  motion_to(int64_t{x} + primary_.left, int64_t{y} + primary_.top);
  XFlush(dpy_);
  return 1;
}

int32_t x11_desktop::get_cursor_pos(point* p) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!usable()) return 0;
  Window r, child = None;
  int rx, ry, wx, wy;
  unsigned mask;
  if (!XQueryPointer(dpy_, root_, &r, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
  if (!usable()) return 0;
  read_pending_events();
  pointer_call_ = calls_;
  pointer_x_ = rx;
  pointer_y_ = ry;
  pointer_child_ = child;
  p->x = rx - primary_.left;
  p->y = ry - primary_.top;
  return 1;
}

int32_t x11_desktop::get_system_metrics(int32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!usable()) return 0;
  read_pending_events();
  switch (index) {
    case sm_cxscreen: return primary_.width;
    case sm_cyscreen: return primary_.height;
    case sm_xvirtualscreen: return virtual_.left - primary_.left;
    case sm_yvirtualscreen: return virtual_.top - primary_.top;
    case sm_cxvirtualscreen: return virtual_.width;
    case sm_cyvirtualscreen: return virtual_.height;
    default: return 0;
  }
}

window_t x11_desktop::window_from_point(point p) {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t call = ++calls_;
  if (!usable()) return 0;
  int rx = p.x + primary_.left, ry = p.y + primary_.top;
  // The pointer query just before saw the same point: its answer is this one, one round trip less.
  if (pointer_call_ + 1 == call && rx == pointer_x_ && ry == pointer_y_) return pointer_child_;
  Window child = None;
  int x, y;
  // The outermost window under the point: a top-level, or a window manager's frame.
  if (!XTranslateCoordinates(dpy_, root_, root_, rx, ry, &x, &y, &child)) return 0;
  return usable() ? child : 0;
}

bool x11_desktop::has_wm_state(Window w) {
  Atom type = None;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  int r = XGetWindowProperty(dpy_, w, wm_state_, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data);
  if (data) XFree(data);
  return r == Success && type != None;
}

// The client window below a frame, searched level by level; 0 when none. A manager's client
// list names the clients at no cost per window; without one each window is asked for WM_STATE.
Window x11_desktop::client_below(Window* children, unsigned count) {
  Atom type = None;
  int format = 0;
  unsigned long listed = 0, after;
  unsigned char* data = nullptr;
  const unsigned long* clients = nullptr;
  if (XGetWindowProperty(dpy_, root_, net_client_list_, 0, client_list_max, False, XA_WINDOW, &type, &format,
                         &listed, &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && data) {
    clients = reinterpret_cast<const unsigned long*>(data);
  }
  auto is_client = [&](Window w) {
    if (!clients) return has_wm_state(w);
    for (unsigned long i = 0; i < listed; ++i) {
      if (clients[i] == w) return true;
    }
    return false;
  };
  Window level[client_search_windows];
  Window next[client_search_windows];
  int n = 0;
  for (unsigned i = 0; i < count && n < client_search_windows; ++i) level[n++] = children[i];
  int visited = 0;
  Window found = 0;
  for (int depth = 0; depth < client_search_depth && n > 0 && !found; ++depth) {
    for (int i = 0; i < n && !found; ++i) {
      if (++visited > client_search_windows || !usable()) break;
      if (is_client(level[i])) found = level[i];
    }
    if (found || visited > client_search_windows) break;
    int m = 0;
    for (int i = 0; i < n && m < client_search_windows; ++i) {
      Window r, parent, *kids = nullptr;
      unsigned k = 0;
      if (XQueryTree(dpy_, level[i], &r, &parent, &kids, &k)) {
        for (unsigned j = 0; j < k && m < client_search_windows; ++j) next[m++] = kids[j];
      }
      if (kids) XFree(kids);
    }
    std::memcpy(level, next, sizeof(Window) * m);
    n = m;
  }
  if (data) XFree(data);
  return usable() ? found : 0;
}

// The top-level of `w`: the child of the root that holds it, or under a reparenting window
// manager the client window with WM_STATE in that frame. 0 when `w` is gone.
Window x11_desktop::top_level(Window w) {
  Window cur = w;
  Window* children = nullptr;
  unsigned count = 0;
  for (int depth = 0;; ++depth) {
    Window r, parent;
    if (children) XFree(children);
    children = nullptr;
    if (depth >= ancestor_walk_depth || !XQueryTree(dpy_, cur, &r, &parent, &children, &count) || !usable()) {
      if (children) XFree(children);
      return 0;
    }
    if (parent == root_ || parent == None) break;
    cur = parent;
  }
  if (cur == root_) {
    if (children) XFree(children);
    return 0;
  }
  Window found = cur;
  // A window with WM_STATE is the client itself; a frame holds its client below it;
  // an override-redirect window has none and stands for itself.
  if (!has_wm_state(cur)) {
    Window client = client_below(children, count);
    if (client) found = client;
  }
  if (children) XFree(children);
  return usable() ? found : 0;
}

// `top` is still the top-level of the outer window `outer`: a child of the root itself, or held
// inside it.
bool x11_desktop::still_holds(Window outer, Window top) {
  Window cur = top;
  for (int depth = 0; depth < ancestor_walk_depth; ++depth) {
    Window r, parent, *kids = nullptr;
    unsigned k = 0;
    bool ok = XQueryTree(dpy_, cur, &r, &parent, &kids, &k);
    if (kids) XFree(kids);
    if (!ok || !usable()) return false;
    if (cur == outer) return parent == root_;
    if (parent == outer) return true;
    if (parent == root_ || parent == None) return false;
    cur = parent;
  }
  return false;
}

window_t x11_desktop::get_ancestor_root(window_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!usable() || window == 0) return 0;
  Window w = static_cast<Window>(window);
  // While the pointer stays over one window, one query confirms the answer found before.
  if (w == cached_outer_ && cached_top_ && still_holds(w, cached_top_)) return cached_top_;
  Window top = top_level(w);
  cached_outer_ = top ? w : None;
  cached_top_ = top;
  return top;
}

uint32_t x11_desktop::get_window_process_id(window_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!usable() || window == 0) return 0;
  Window w = static_cast<Window>(window);
  uint32_t pid = 0;
  if (has_xres_) {
    // The server knows the pid of every local client, whether or not it sets _NET_WM_PID.
    XResClientIdSpec wanted;
    wanted.client = w;
    wanted.mask = XRES_CLIENT_ID_PID_MASK;
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(dpy_, 1, &wanted, &count, &ids) == Success && usable()) {
      for (long i = 0; i < count && pid == 0; ++i) {
        pid_t p = XResGetClientPid(&ids[i]);
        if (p > 0) pid = static_cast<uint32_t>(p);
      }
    }
    if (ids) XResClientIdsDestroy(count, ids);
  }
  if (pid == 0 && usable()) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        type == XA_CARDINAL && format == 32 && items == 1 && data) {
      pid = static_cast<uint32_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
  }
  return pid;
}

uint32_t x11_desktop::process_image_path(uint32_t pid, char* path, uint32_t size) {
  if (size == 0) return 0;
  path[0] = 0;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
  ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) {
    path[0] = 0;
    return 0;
  }
  path[n] = 0;
  return static_cast<uint32_t>(n);
}

// A window manager that keeps _NET_ACTIVE_WINDOW runs now: its check window names itself.
bool x11_desktop::manager_keeps_active_window() {
  auto window_property = [&](Window w, Atom name, Window* out) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    bool ok = XGetWindowProperty(dpy_, w, name, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data) ==
                  Success &&
              type == XA_WINDOW && format == 32 && items == 1 && data;
    if (ok) *out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return ok;
  };
  Window check = None, self = None;
  if (!window_property(root_, net_supporting_wm_check_, &check) || check == None) return false;
  // A manager that has gone leaves the root's property behind, but not its check window.
  if (!window_property(check, net_supporting_wm_check_, &self) || self != check) return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after;
  unsigned char* data = nullptr;
  bool supported = false;
  if (XGetWindowProperty(dpy_, root_, net_supported_, 0, 4096, False, XA_ATOM, &type, &format, &items, &after,
                         &data) == Success &&
      type == XA_ATOM && format == 32 && data) {
    const unsigned long* atoms = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < items && !supported; ++i) supported = atoms[i] == net_active_window_;
  }
  if (data) XFree(data);
  return supported && usable();
}

window_t x11_desktop::get_foreground_window() {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!usable()) return 0;
  if (manager_keeps_active_window()) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    Window active = None;
    if (XGetWindowProperty(dpy_, root_, net_active_window_, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                           &data) == Success &&
        type == XA_WINDOW && format == 32 && items == 1 && data) {
      active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return usable() ? active : 0;
  }
  Window focus = None;
  int revert;
  XGetInputFocus(dpy_, &focus, &revert);
  if (!usable() || focus == None || focus == PointerRoot || focus == root_) return 0;
  return top_level(focus);
}

int32_t x11_desktop::set_foreground_window(window_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!injecting() || window == 0) return 0;
  Window w = static_cast<Window>(window);
  if (manager_keeps_active_window()) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = net_active_window_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = net_active_source_pager;
    e.xclient.data.l[1] = CurrentTime;
    e.xclient.data.l[2] = 0;
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    // No manager: raise the window and give it the focus. A window that is not viewable
    // cannot take the focus; the error handler absorbs that BadMatch.
    XRaiseWindow(dpy_, w);
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
  }
  if (!usable()) return 0;
  XFlush(dpy_);
  return 1;
}

x11_desktop* desktop_instance() {
  // Never destroyed: reader threads may still call in while the process exits.
  static x11_desktop* d = the_desktop = new x11_desktop;
  return d;
}

desktop_backend* x11_instance() { return desktop_instance(); }
const char* x11_open() { return desktop_instance()->open(); }
void x11_release() { desktop_instance()->release_held(); }
const char* x11_label() { return "x11 (XTest)"; }

}  // namespace

const desktop_candidate& x11_candidate() {
  static const desktop_candidate c{"x11", false, x11_instance, x11_open, x11_release, x11_label};
  return c;
}

}  // namespace platform
