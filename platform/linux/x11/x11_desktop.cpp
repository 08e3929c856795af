// platform/linux/x11/x11_desktop.cpp -- the desktop on X11: the display connection, its error
// hooks, the events it brings, the release at exit, and the candidate for the desktop choice.
#include "platform/linux/x11/x11_desktop.h"

#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/desktop/choice.h"

namespace platform {
namespace x11 {
namespace {

// How stale the monitor layout may be at most, beyond the next call.
constexpr std::chrono::milliseconds event_read_interval{1};

x11_desktop* the_desktop = nullptr;

// The error of the request that failed last; a vanished window is a result, not a crash.
int last_x_error = 0;
int on_x_error(Display*, XErrorEvent* e) {
  last_x_error = e->error_code;
  return 0;
}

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

}  // namespace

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
  // A new monitor layout also shows as a new root geometry; the root's properties tell the
  // manager's client list, its support and the active window.
  XSelectInput(d, root_, StructureNotifyMask | PropertyChangeMask);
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
  refresh_keycodes();
  refresh_monitors();
  typing_.put_back = [] { the_desktop->put_back_keys(); };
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
  typing_release(dpy_, &typing_);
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
      refresh_keycodes();
    } else {
      note_window_event(e);
    }
  }
  if (changed) refresh_monitors();
}

}  // namespace x11

namespace {

x11::x11_desktop* desktop_instance() {
  // Never destroyed: reader threads may still call in while the process exits.
  static x11::x11_desktop* d = x11::the_desktop = new x11::x11_desktop;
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
