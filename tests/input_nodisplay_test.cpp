// tests/input_nodisplay_test.cpp -- without a display: one line says synthetic input is off,
// every desktop call does nothing, and commands are still worked through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console/log.h"
#include "input/desktop_start.h"
#include "input/exec_msg.h"
#include "input/q_mouse.h"
#include "platform/desktop.h"

namespace {

std::vector<std::string> logged;
void capture(log_stream, const char* bytes, size_t length) { logged.emplace_back(bytes, length); }

TEST(no_display, says_once_that_synthetic_input_is_off_and_serves_on) {
  unsetenv("DISPLAY");
  log_set_sink(capture);
  desktop_start();
  desktop_start();
  log_set_sink(nullptr);
  EXPECT_EQ(logged, std::vector<std::string>{"!! synthetic input is off: no display ($DISPLAY is not set)\n"});

  platform::desktop_backend* d = platform::system_desktop();
  platform::point p{7, 7};
  EXPECT_EQ(d->get_cursor_pos(&p), 0);
  EXPECT_EQ(p.x, 7);
  EXPECT_EQ(d->get_system_metrics(platform::sm_cxscreen), 0);
  EXPECT_EQ(d->window_from_point({0, 0}), 0u);
  EXPECT_EQ(d->get_foreground_window(), 0u);
  EXPECT_EQ(d->set_cursor_pos(1, 1), 0);

  Q_MOUSE mouse;
  uint8_t print = 0;
  char message[] = "down L, touchmove 5,5, scroll 0,-120, zoom 120, up L";
  EXPECT_EQ(exec_records(&mouse, &print, 0, message, sizeof message - 1), 0);
  release_held_input();
}

TEST(no_display, unopenable_display_is_named) {
  // The process opens its desktop once; a fresh process shows the other reason.
  std::string self = std::string(Q_BINARY_DIR) + "/tests/input_nodisplay_test";
  std::string command = "DISPLAY=:9999 " + self + " --gtest_filter=no_display.child_reports 2>&1";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, out)) text += buffer;
  EXPECT_EQ(pclose(out), 0) << text;
}

TEST(no_display, child_reports) {
  const char* display = std::getenv("DISPLAY");
  if (!display || std::string(display) != ":9999") GTEST_SKIP() << "run by unopenable_display_is_named";
  logged.clear();
  log_set_sink(capture);
  desktop_start();
  log_set_sink(nullptr);
  EXPECT_EQ(logged, std::vector<std::string>{"!! synthetic input is off: cannot open display \":9999\"\n"});
}

}  // namespace
