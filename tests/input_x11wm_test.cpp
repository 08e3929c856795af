// tests/input_x11wm_test.cpp -- the X11 desktop under a reparenting window manager (openbox):
// the client window inside the frame is the top-level, its owner is found, and raising goes
// through _NET_ACTIVE_WINDOW.
// GoogleTest first: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "input/q_mouse.h"
#include "platform/desktop.h"
#include "tests/support/xvfb.h"

namespace {

xtest::xvfb server;
xtest::child manager;
Display* probe = nullptr;

Window window_property(Window w, const char* name) {
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  Window out = 0;
  if (XGetWindowProperty(probe, w, XInternAtom(probe, name, False), 0, 1, False, XA_WINDOW, &type, &format, &items,
                         &after, &data) == Success &&
      data && items == 1)
    out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

bool has_wm_state(Window w);

// The manager sets its check window before it handles requests, and a window mapped in that gap
// is never managed: map throw-away windows until one is.
bool manager_ready() {
  for (int attempt = 0; attempt < 30; ++attempt) {
    Window w = XCreateSimpleWindow(probe, DefaultRootWindow(probe), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(probe, w);
    XSync(probe, False);
    bool managed = xtest::wait_for([&] { return has_wm_state(w); }, 1);
    XDestroyWindow(probe, w);
    XSync(probe, False);
    if (managed) return true;
  }
  return false;
}

class openbox_environment : public ::testing::Environment {
 public:
  // A failed set-up must fail the run, not skip its tests.
  void SetUp() override {
    const char* failed = nullptr;
    if (!server.start("1920x1080x24")) {
      failed = "Xvfb did not start";
    } else if (!(probe = XOpenDisplay(server.display.c_str()))) {
      failed = "cannot open the display";
    } else if (!manager.start({"openbox"}) ||
               !xtest::wait_for(
                   [] { return window_property(DefaultRootWindow(probe), "_NET_SUPPORTING_WM_CHECK") != 0; }, 30)) {
      failed = "openbox did not start";
    } else if (!manager_ready()) {
      failed = "openbox manages no window";
    } else if (platform::desktop_open() != nullptr) {
      failed = "the desktop does not open";
    }
    if (failed) {
      std::fprintf(stderr, "set-up failed: %s\n", failed);
      manager.stop();
      server.stop();
      std::exit(1);
    }
  }
  void TearDown() override {
    if (probe) XCloseDisplay(probe);
    manager.stop();
    server.stop();
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new openbox_environment);

platform::desktop_backend* desk() { return platform::system_desktop(); }

bool has_wm_state(Window w) {
  Atom type = 0;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(probe, w, XInternAtom(probe, "WM_STATE", False), 0, 0, False, AnyPropertyType, &type, &format,
                     &items, &after, &data);
  if (data) XFree(data);
  return type != 0;
}

// A managed window at a position the user asked for.
struct client_window {
  Window id = 0;
  client_window(int x, int y) {
    id = XCreateSimpleWindow(probe, DefaultRootWindow(probe), x, y, 400, 300, 0, 0, 0);
    XSizeHints hints = {};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = 400;
    hints.height = 300;
    XSetWMNormalHints(probe, id, &hints);
    XMapWindow(probe, id);
    XSync(probe, False);
    EXPECT_TRUE(xtest::wait_for([&] { return has_wm_state(id); }, 30)) << "not managed";
  }
  ~client_window() {
    XDestroyWindow(probe, id);
    XSync(probe, False);
  }
  // A point inside the client area, in root coordinates.
  platform::point inside() {
    int rx, ry;
    Window child;
    XTranslateCoordinates(probe, id, DefaultRootWindow(probe), 50, 50, &rx, &ry, &child);
    return {rx, ry};
  }
};

TEST(x11_under_openbox, client_inside_the_frame_is_the_top_level) {
  client_window a(100, 100);
  platform::point p = a.inside();
  platform::window_t under = desk()->window_from_point(p);
  ASSERT_NE(under, 0u);
  EXPECT_NE(under, a.id);  // the manager's frame
  EXPECT_EQ(desk()->get_ancestor_root(under), a.id);
  EXPECT_EQ(desk()->get_window_process_id(a.id), static_cast<uint32_t>(getpid()));
  // The frame belongs to the manager, not to the client.
  EXPECT_EQ(desk()->get_window_process_id(under), static_cast<uint32_t>(manager.pid));
}

TEST(x11_under_openbox, raise_goes_through_the_manager) {
  client_window a(100, 100);
  client_window b(300, 200);  // overlaps a
  ASSERT_NE(desk()->set_foreground_window(b.id), 0);
  EXPECT_TRUE(xtest::wait_for([&] { return desk()->get_foreground_window() == b.id; }, 10));
  // Scrolling over a raises it: the profile lookup sees a window it has not seen before.
  desk()->set_cursor_pos(a.inside().x, a.inside().y);
  Q_MOUSE mouse;
  scroll_by(&mouse, 0, 0);
  EXPECT_EQ(mouse.target_window, a.id);
  EXPECT_TRUE(xtest::wait_for([&] { return desk()->get_foreground_window() == a.id; }, 10));
  // Raised: where both overlap, the window under the point is now a's frame.
  platform::point overlap{320, 220};
  EXPECT_TRUE(xtest::wait_for(
      [&] { return desk()->get_ancestor_root(desk()->window_from_point(overlap)) == a.id; }, 10));
}

// Asks the manager to activate `w`, as a pager would, and waits until the root says it did.
bool activated_by_another_client(Window w) {
  XEvent e = {};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(probe, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;
  XSendEvent(probe, DefaultRootWindow(probe), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(probe, False);
  return xtest::wait_for([&] { return window_property(DefaultRootWindow(probe), "_NET_ACTIVE_WINDOW") == w; }, 10);
}

// The window under the pointer and its top-level as the scroll path asks: the pointer query,
// then the window at its point, then the top-level.
platform::window_t top_level_under_pointer() {
  platform::point p{0, 0};
  desk()->get_cursor_pos(&p);
  return desk()->get_ancestor_root(desk()->window_from_point(p));
}

TEST(x11_under_openbox, the_active_window_changed_by_another_client_is_seen_at_once) {
  client_window a(100, 100);
  client_window b(600, 100);
  ASSERT_TRUE(activated_by_another_client(a.id));
  EXPECT_TRUE(xtest::wait_for([&] { return desk()->get_foreground_window() == a.id; }, 10));
  ASSERT_TRUE(activated_by_another_client(b.id));
  // The manager has changed the root's property before this call: no waiting for it.
  EXPECT_EQ(desk()->get_foreground_window(), b.id);
  desk()->set_cursor_pos(a.inside().x, a.inside().y);
  EXPECT_EQ(top_level_under_pointer(), a.id);
  ASSERT_TRUE(activated_by_another_client(a.id));
  EXPECT_EQ(desk()->get_foreground_window(), a.id);
}

TEST(x11_under_openbox, a_top_level_found_before_is_not_answered_once_its_client_has_gone) {
  auto* a = new client_window(100, 100);
  platform::point inside = a->inside();
  Window client = a->id;
  desk()->set_cursor_pos(inside.x, inside.y);
  ASSERT_EQ(top_level_under_pointer(), client);
  // Asked again while nothing changed: the same answer (kept, or found again).
  ASSERT_EQ(top_level_under_pointer(), client);
  platform::window_t frame = desk()->window_from_point(inside);
  delete a;  // the client window is destroyed; its frame may stay a moment longer
  EXPECT_NE(top_level_under_pointer(), client);
  EXPECT_NE(desk()->get_ancestor_root(frame), client);
}

}  // namespace
