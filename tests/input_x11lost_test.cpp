// tests/input_x11lost_test.cpp -- the X server goes away while the server runs: every desktop
// call becomes a no-op, nothing crashes, and commands are still worked through.
#include <gtest/gtest.h>
#include <signal.h>

#include "input/exec_msg.h"
#include "input/q_mouse.h"
#include "platform/desktop.h"
#include "tests/support/xvfb.h"

namespace {

TEST(x11_lost, desktop_calls_become_no_ops) {
  // The server blocks SIGPIPE in every thread; a write to the dead connection must not end us.
  signal(SIGPIPE, SIG_IGN);
  xtest::xvfb server;
  ASSERT_TRUE(server.start("1920x1080x24"));
  ASSERT_EQ(platform::desktop_open(), nullptr);
  platform::desktop_backend* d = platform::system_desktop();
  ASSERT_NE(d->set_cursor_pos(10, 20), 0);
  platform::point p{0, 0};
  ASSERT_NE(d->get_cursor_pos(&p), 0);
  EXPECT_EQ(p.x, 10);

  server.stop();
  Q_MOUSE mouse;
  uint8_t print = 0;
  for (int i = 0; i < 3; ++i) {
    char message[] = "touchmove 5,5, scroll 0,-120, zoom 120, down L, up L";
    EXPECT_EQ(exec_records(&mouse, &print, 0, message, sizeof message - 1), 0);
  }
  EXPECT_EQ(d->get_cursor_pos(&p), 0);
  EXPECT_EQ(d->get_system_metrics(platform::sm_cxscreen), 0);
  EXPECT_EQ(d->window_from_point({1, 1}), 0u);
  EXPECT_EQ(d->get_foreground_window(), 0u);
  EXPECT_EQ(d->set_foreground_window(5), 0);
  platform::release_desktop_input();
}

}  // namespace
