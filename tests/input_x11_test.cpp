// tests/input_x11_test.cpp -- the X11 desktop against a real X server: a throw-away Xvfb, read
// back through a connection of the test's own (pointer, buttons, keys, events of a window).
// GoogleTest first: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "input/exec_msg.h"
#include "input/pointer.h"
#include "input/q_mouse.h"
#include "platform/desktop.h"
#include "tests/support/xvfb.h"

namespace {

xtest::xvfb server;
Display* probe = nullptr;  // the test's own connection

class xvfb_environment : public ::testing::Environment {
 public:
  // A failed set-up must fail the run, not skip its tests.
  void SetUp() override {
    const char* failed = nullptr;
    if (!server.start("3200x1080x24")) {
      failed = "Xvfb did not start";
    } else if (!(probe = XOpenDisplay(server.display.c_str()))) {
      failed = "cannot open the display";
    } else if (platform::desktop_open() != nullptr) {
      failed = "the desktop does not open";
    }
    if (failed) {
      std::fprintf(stderr, "set-up failed: %s\n", failed);
      server.stop();
      std::exit(1);
    }
  }
  void TearDown() override {
    if (probe) XCloseDisplay(probe);
    server.stop();
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new xvfb_environment);

platform::desktop_backend* desk() { return platform::system_desktop(); }

// A round trip on the desktop's own connection: everything it sent before has been carried out.
void settle() {
  platform::point p;
  desk()->get_cursor_pos(&p);
}

platform::point pointer_now() {
  settle();
  Window r, c;
  int rx = 0, ry = 0, wx, wy;
  unsigned mask;
  XQueryPointer(probe, DefaultRootWindow(probe), &r, &c, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

unsigned button_mask() {
  settle();
  Window r, c;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(probe, DefaultRootWindow(probe), &r, &c, &rx, &ry, &wx, &wy, &mask);
  return mask;
}

bool key_is_down(KeySym keysym) {
  settle();
  char keys[32];
  XQueryKeymap(probe, keys);
  KeyCode code = XKeysymToKeycode(probe, keysym);
  return keys[code / 8] & (1 << (code % 8));
}

void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A mapped window of the test's own that records the button presses it receives.
struct target_window {
  Window id = 0;
  target_window(int x, int y, int w, int h) {
    id = XCreateSimpleWindow(probe, DefaultRootWindow(probe), x, y, w, h, 0, 0, 0);
    XSelectInput(probe, id, ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapRaised(probe, id);
    for (;;) {
      XEvent e;
      XNextEvent(probe, &e);
      if (e.type == MapNotify && e.xmap.window == id) break;
    }
  }
  ~target_window() {
    XDestroyWindow(probe, id);
    XSync(probe, True);
  }
  // "p4 r4" for a press and release of button 4, in order, after what was injected arrived.
  // settle() is a round trip of the desktop's own connection, so the X server has taken in
  // everything injected before it; the probe's round trip then brings every event that caused.
  std::string events() {
    settle();
    std::string out;
    XSync(probe, False);
    while (XPending(probe)) {
      XEvent e;
      XNextEvent(probe, &e);
      if (e.type == ButtonPress || e.type == ButtonRelease) {
        out += (out.empty() ? "" : " ") + std::string(e.type == ButtonPress ? "p" : "r") +
               std::to_string(e.xbutton.button);
      }
    }
    return out;
  }
};

TEST(x11_desktop, one_monitor_metrics) {
  EXPECT_EQ(desk()->get_system_metrics(platform::sm_cxscreen), 3200);
  EXPECT_EQ(desk()->get_system_metrics(platform::sm_cyscreen), 1080);
  EXPECT_EQ(desk()->get_system_metrics(platform::sm_xvirtualscreen), 0);
  EXPECT_EQ(desk()->get_system_metrics(platform::sm_yvirtualscreen), 0);
  EXPECT_EQ(desk()->get_system_metrics(platform::sm_cxvirtualscreen), 3200);
  EXPECT_EQ(desk()->get_system_metrics(platform::sm_cyvirtualscreen), 1080);
  EXPECT_EQ(desk()->get_system_metrics(42), 0);
}

TEST(x11_desktop, cursor_placed_and_read_back) {
  ASSERT_NE(desk()->set_cursor_pos(100, 200), 0);
  platform::point p{0, 0};
  ASSERT_NE(desk()->get_cursor_pos(&p), 0);
  EXPECT_EQ(p.x, 100);
  EXPECT_EQ(p.y, 200);
  EXPECT_EQ(pointer_now().x, 100);
  // The desktop holds the cursor on its monitors.
  desk()->set_cursor_pos(-50, 5000);
  desk()->get_cursor_pos(&p);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 1079);
}

TEST(x11_desktop, relative_and_absolute_motion) {
  desk()->set_cursor_pos(100, 100);
  desk()->mouse_event(platform::mouse_move, 5, -3, 0);
  platform::point p{0, 0};
  desk()->get_cursor_pos(&p);
  EXPECT_EQ(p.x, 105);
  EXPECT_EQ(p.y, 97);
  desk()->mouse_event(platform::mouse_move | platform::mouse_absolute, 32768, 32768, 0);
  desk()->get_cursor_pos(&p);
  EXPECT_EQ(p.x, 1600);
  EXPECT_EQ(p.y, 540);
}

TEST(x11_desktop, buttons_and_keys_press_and_release) {
  struct button_case {
    uint32_t down, up;
    unsigned mask;
  } cases[] = {
      {platform::mouse_left_down, platform::mouse_left_up, Button1Mask},
      {platform::mouse_middle_down, platform::mouse_middle_up, Button2Mask},
      {platform::mouse_right_down, platform::mouse_right_up, Button3Mask},
  };
  for (const button_case& c : cases) {
    desk()->mouse_event(c.down, 0, 0, 0);
    EXPECT_TRUE(button_mask() & c.mask);
    desk()->mouse_event(c.up, 0, 0, 0);
    EXPECT_FALSE(button_mask() & c.mask);
  }
  struct key_case {
    uint8_t key;
    KeySym keysym;
  } keys[] = {{platform::vk_shift, XK_Shift_L}, {platform::vk_control, XK_Control_L}, {platform::vk_menu, XK_Alt_L}};
  for (const key_case& k : keys) {
    desk()->keybd_event(k.key, platform::key_down);
    XSync(probe, False);
    EXPECT_TRUE(key_is_down(k.keysym));
    desk()->keybd_event(k.key, platform::key_up);
    XSync(probe, False);
    EXPECT_FALSE(key_is_down(k.keysym));
  }
}

TEST(x11_desktop, extended_button_reaches_a_window_as_button_8) {
  target_window w(0, 0, 400, 300);
  desk()->set_cursor_pos(50, 50);
  desk()->mouse_event(platform::mouse_x_down, 0, 0, 0);
  desk()->mouse_event(platform::mouse_x_up, 0, 0, 0);
  EXPECT_EQ(w.events(), "p8 r8");
}

TEST(x11_desktop, wheel_in_whole_clicks_with_the_remainder_carried) {
  target_window w(0, 0, 400, 300);
  desk()->set_cursor_pos(50, 50);
  struct wheel_case {
    const char* name;
    std::vector<std::pair<uint32_t, int32_t>> turns;
    std::string events;
  } cases[] = {
      {"one_notch_down", {{platform::mouse_wheel, -120}}, "p5 r5"},
      {"one_notch_up", {{platform::mouse_wheel, 120}}, "p4 r4"},
      {"right_and_left", {{platform::mouse_hwheel, 120}, {platform::mouse_hwheel, -240}}, "p7 r7 p6 r6 p6 r6"},
      {"amount_0_nothing", {{platform::mouse_wheel, 0}}, ""},
      {"remainder_carried", {{platform::mouse_wheel, -60}, {platform::mouse_wheel, -60}}, "p5 r5"},
      {"turn_the_other_way_starts_afresh",
       {{platform::mouse_wheel, -100}, {platform::mouse_wheel, 130}, {platform::mouse_wheel, 110}},
       "p4 r4 p4 r4"},
      {"rest_after_clicks_carried", {{platform::mouse_wheel, 200}, {platform::mouse_wheel, 40}}, "p4 r4 p4 r4"},
  };
  for (const wheel_case& c : cases) {
    for (auto [flag, amount] : c.turns) desk()->mouse_event(flag, 0, 0, amount);
    EXPECT_EQ(w.events(), c.events) << c.name;
    // Leave no remainder for the next case: a full turn each way.
    desk()->mouse_event(platform::mouse_wheel, 0, 0, 1);
    desk()->mouse_event(platform::mouse_wheel, 0, 0, -1);
    desk()->mouse_event(platform::mouse_hwheel, 0, 0, 1);
    desk()->mouse_event(platform::mouse_hwheel, 0, 0, -1);
    w.events();
  }
}

TEST(x11_desktop, huge_wheel_amount_is_bounded) {
  target_window w(0, 0, 400, 300);
  desk()->set_cursor_pos(50, 50);
  auto start = std::chrono::steady_clock::now();
  desk()->mouse_event(platform::mouse_wheel, 0, 0, 2147483647);
  std::string events = w.events();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // 32767 / 120: 273 clicks, each a press and a release.
  size_t presses = 0;
  for (size_t i = events.find("p4"); i != std::string::npos; i = events.find("p4", i + 1)) ++presses;
  EXPECT_EQ(presses, 273u);
  desk()->mouse_event(platform::mouse_wheel, 0, 0, -1);
}

TEST(x11_desktop, window_owner_and_path) {
  target_window w(200, 200, 300, 300);
  platform::window_t under = desk()->window_from_point({250, 250});
  EXPECT_EQ(under, w.id);
  EXPECT_EQ(desk()->get_ancestor_root(under), w.id);
  // The window is the test's own: the X-Resource extension knows this process.
  uint32_t pid = desk()->get_window_process_id(under);
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
  char path[platform::image_path_size];
  char expected[platform::image_path_size] = {};
  ASSERT_GT(readlink("/proc/self/exe", expected, sizeof expected - 1), 0);
  EXPECT_GT(desk()->process_image_path(pid, path, sizeof path), 0u);
  EXPECT_STREQ(path, expected);
  // Cut to the buffer.
  char small[8];
  EXPECT_EQ(desk()->process_image_path(pid, small, sizeof small), 7u);
  EXPECT_EQ(std::string(small), std::string(expected, 7));
  // A process that is not there: the empty path.
  EXPECT_EQ(desk()->process_image_path(0x7ffffff0, path, sizeof path), 0u);
  EXPECT_STREQ(path, "");
}

TEST(x11_desktop, vanished_window_is_a_result_not_a_crash) {
  Window gone = XCreateSimpleWindow(probe, DefaultRootWindow(probe), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(probe, gone);
  XSync(probe, False);
  EXPECT_EQ(desk()->get_ancestor_root(gone), 0u);
  desk()->set_foreground_window(gone);
  // A window whose client has left: no owner.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  Window orphan = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
  XCloseDisplay(other);
  XSync(probe, False);
  EXPECT_EQ(desk()->get_window_process_id(orphan), 0u);
  EXPECT_EQ(desk()->get_ancestor_root(orphan), 0u);
  // A window looked up before and gone since is not answered from what was found then.
  {
    Window w = XCreateSimpleWindow(probe, DefaultRootWindow(probe), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(probe, w);
    XSync(probe, False);
    EXPECT_EQ(desk()->get_ancestor_root(w), w);
    XDestroyWindow(probe, w);
    XSync(probe, False);
    EXPECT_EQ(desk()->get_ancestor_root(w), 0u);
  }
  // Still serving afterwards.
  EXPECT_EQ(desk()->get_system_metrics(platform::sm_cyscreen), 1080);
}

TEST(x11_desktop, reader_threads_share_the_connection) {
  target_window w(0, 0, 800, 600);
  desk()->set_cursor_pos(400, 300);
  // Interleaved requests on one connection would break Xlib's reply order at once.
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([] {
      Q_MOUSE mouse;
      uint8_t print = 0;
      for (int i = 0; i < 300; ++i) {
        char message[] = "touchmove 1,0\ntouchmove -1,0\nscroll 0,-3\ndown M, up M";
        exec_records(&mouse, &print, 0, message, sizeof message - 1);
      }
    });
  }
  for (std::thread& r : readers) r.join();
  // Still answering; motions from several threads each start where the pointer was at their
  // own moment, so only the pairs of presses and releases can be checked.
  platform::point p{0, 0};
  EXPECT_NE(desk()->get_cursor_pos(&p), 0);
  EXPECT_EQ(button_mask() & Button2Mask, 0u);
  std::string events = w.events();
  size_t presses = 0, releases = 0;
  for (size_t i = events.find("p2"); i != std::string::npos; i = events.find("p2", i + 1)) ++presses;
  for (size_t i = events.find("r2"); i != std::string::npos; i = events.find("r2", i + 1)) ++releases;
  EXPECT_EQ(presses, releases);
}

TEST(x11_desktop, foreground_without_a_window_manager_is_the_focus) {
  target_window a(0, 0, 300, 300);
  target_window b(400, 0, 300, 300);
  EXPECT_NE(desk()->set_foreground_window(a.id), 0);
  EXPECT_EQ(desk()->get_foreground_window(), a.id);
  desk()->set_foreground_window(b.id);
  EXPECT_EQ(desk()->get_foreground_window(), b.id);
  // Raised: a's area that overlaps nothing stays a's, and b is on top where it is.
  EXPECT_EQ(desk()->window_from_point({450, 50}), b.id);
}

TEST(x11_desktop, scroll_through_the_interpreter_reaches_the_window) {
  target_window w(0, 0, 400, 300);
  desk()->set_cursor_pos(50, 50);
  Q_MOUSE mouse;
  uint8_t print = 0;
  char message[] = "scroll 0,-120";
  exec_records(&mouse, &print, 0, message, sizeof message - 1);
  EXPECT_EQ(w.events(), "p5 r5");
  EXPECT_EQ(mouse.target_window, w.id);
}

TEST(x11_desktop, two_monitors_on_one_screen) {
  // A 1280-pixel monitor to the left of the primary one.
  shell("xrandr --setmonitor left 1280/338x1080/190+0+0 none");
  shell("xrandr --setmonitor '*main' 1920/508x1080/286+1280+0 screen");
  // The desktop learns of the change from the X server's notifications, when they come.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (desk()->get_system_metrics(platform::sm_cxvirtualscreen) != 3200 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(desk()->get_system_metrics(platform::sm_cxscreen), 1920);
  EXPECT_EQ(desk()->get_system_metrics(platform::sm_xvirtualscreen), -1280);
  EXPECT_EQ(desk()->get_system_metrics(platform::sm_cxvirtualscreen), 3200);
  desk()->set_cursor_pos(0, 0);
  EXPECT_EQ(pointer_now().x, 1280);
  desk()->mouse_event(platform::mouse_move | platform::mouse_absolute, 32768, 32768, 0);
  EXPECT_EQ(pointer_now().x, 1280 + 960);
  // With the virtual-screen flag the same coordinates address both monitors.
  desk()->mouse_event(platform::mouse_move | platform::mouse_absolute | platform::mouse_virtual_desk, 32768, 32768,
                      0);
  EXPECT_EQ(pointer_now().x, 1600);
  // The absolute mode's motion reaches the monitor on the left.
  use_mickeys = 1;
  desk()->set_cursor_pos(10, 10);
  move_pointer(-500, 0);
  EXPECT_EQ(pointer_now().x, 1280 - 490);
  use_mickeys = 0;
  desk()->set_cursor_pos(-1270, 10);
  move_pointer(-111, 0);  // past the left edge: to the right edge
  EXPECT_EQ(pointer_now().x, 3199);
  use_mickeys = 1;
  desk()->set_cursor_pos(1910, 10);
  move_pointer(111, 0);  // past the right edge: to the left edge
  EXPECT_EQ(pointer_now().x, 0);
  shell("xrandr --delmonitor left && xrandr --delmonitor main");
}

// Another client's warp, as xdotool makes it: the X server moves the pointer, and no event that
// reaches every client tells of it.
void warp_by_another_client(int x, int y) {
  XWarpPointer(probe, None, DefaultRootWindow(probe), 0, 0, 0, 0, x, y);
  XSync(probe, False);
}

TEST(x11_desktop, a_touchmove_starts_where_another_client_left_the_pointer) {
  struct step_case {
    const char* name;
    platform::point from;
    int32_t dx, dy;
    platform::point to;
  } cases[] = {
      {"plain_step", {800, 300}, 5, -3, {805, 297}},
      {"plain_step_held_at_the_edge", {3, 500}, -50, 0, {0, 500}},
      {"step_past_the_left_slack_wraps", {50, 500}, -151, 0, {3199, 500}},
      {"step_past_the_right_slack_wraps", {3180, 500}, 121, 0, {0, 500}},
  };
  for (uint8_t mode : {1, 0}) {
    use_mickeys = mode;
    for (const step_case& c : cases) {
      // The desktop's own last motion was elsewhere.
      desk()->set_cursor_pos(1600, 540);
      pointer_now();
      warp_by_another_client(c.from.x, c.from.y);
      move_pointer(c.dx, c.dy);
      platform::point p = pointer_now();
      EXPECT_EQ(p.x, c.to.x) << c.name << " use_mickeys " << int(mode);
      EXPECT_EQ(p.y, c.to.y) << c.name << " use_mickeys " << int(mode);
    }
  }
  use_mickeys = 1;
}

// The read before a plain step costs no round trip: it is answered from the position the
// desktop keeps, which another client's warp leaves behind; the step is exact all the same.
TEST(x11_desktop, the_read_before_a_plain_step_is_answered_from_the_kept_position) {
  desk()->set_cursor_pos(1000, 400);
  pointer_now();  // carried out before the warp
  warp_by_another_client(200, 200);
  desk()->plain_step_ahead(2, 2);
  platform::point p{0, 0};
  ASSERT_NE(desk()->get_cursor_pos(&p), 0);
  EXPECT_EQ(p.x, 1000);
  EXPECT_EQ(p.y, 400);
  desk()->set_cursor_pos(1002, 402);
  EXPECT_EQ(pointer_now().x, 202);
  // Without the announcement the read asks the X server.
  warp_by_another_client(300, 300);
  ASSERT_NE(desk()->get_cursor_pos(&p), 0);
  EXPECT_EQ(p.x, 300);
}

TEST(x11_desktop, the_input_of_a_batch_leaves_at_its_end) {
  auto probe_buttons = [] {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(probe, DefaultRootWindow(probe), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return mask;
  };
  {
    platform::input_batch batch;
    desk()->mouse_event(platform::mouse_middle_down, 0, 0, 0);
    desk()->keybd_event(platform::vk_shift, platform::key_down);
    // Still in this process: the X server cannot have seen the press.
    XSync(probe, False);
    EXPECT_EQ(probe_buttons() & Button2Mask, 0u);
    batch.send();
    EXPECT_TRUE(xtest::wait_for([&] { return (probe_buttons() & Button2Mask) != 0; }, 10));
    desk()->keybd_event(platform::vk_shift, platform::key_up);
    desk()->mouse_event(platform::mouse_middle_up, 0, 0, 0);
    XSync(probe, False);
    EXPECT_NE(probe_buttons() & Button2Mask, 0u);
  }
  // The end of the batch sends the rest.
  EXPECT_TRUE(xtest::wait_for([&] { return (probe_buttons() & Button2Mask) == 0; }, 10));
  EXPECT_FALSE(key_is_down(XK_Shift_L));
}

// Last: the release stops all later injection.
TEST(x11_desktop, release_lets_go_of_what_is_held_and_stops_injection) {
  desk()->mouse_event(platform::mouse_left_down, 0, 0, 0);
  desk()->keybd_event(platform::vk_control, platform::key_down);
  XSync(probe, False);
  ASSERT_TRUE(button_mask() & Button1Mask);
  ASSERT_TRUE(key_is_down(XK_Control_L));
  platform::release_desktop_input();
  EXPECT_FALSE(button_mask() & Button1Mask);
  EXPECT_FALSE(key_is_down(XK_Control_L));
  desk()->mouse_event(platform::mouse_right_down, 0, 0, 0);
  EXPECT_FALSE(button_mask() & Button3Mask);
  platform::release_desktop_input();  // again: nothing to do
}

}  // namespace
