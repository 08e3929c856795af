// tests/input_pointer_test.cpp -- pointer motion: the edge slack, the wrap to the opposite edge,
// and both ways of handing the position over, on one monitor and with a second to the left or above.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/exec_msg.h"
#include "input/pointer.h"
#include "input/q_mouse.h"
#include "tests/support/fake_desktop.h"

namespace {

using calls = std::vector<std::string>;

const std::vector<fake::rect> one_screen = {{0, 0, 1920, 1080}};
// The primary monitor first, a 1280-pixel one to its left.
const std::vector<fake::rect> left_second = {{0, 0, 1920, 1080}, {-1280, 0, 1280, 1080}};
// The primary monitor first, a 1920 x 1200 one above it.
const std::vector<fake::rect> above_second = {{0, 0, 1920, 1080}, {0, -1200, 1920, 1200}};

struct motion_case {
  const char* name;
  const std::vector<fake::rect>* monitors;
  platform::point cursor;
  int32_t dx, dy;
  platform::point placed;  // direct mode: the SetCursorPos target
  platform::point normalised;  // absolute mode: the event's coordinates, over the virtual screen
};

const motion_case motion_cases[] = {
    {"wrap_at_left", &one_screen, {10, 10}, -200, 0, {1920, 10}, {65536, 607}},
    {"within_left_slack", &one_screen, {10, 10}, -50, 0, {-40, 10}, {-1365, 607}},
    {"exactly_at_left_slack", &one_screen, {10, 10}, -110, 0, {-100, 10}, {-3413, 607}},
    {"wrap_at_right", &one_screen, {1900, 500}, 221, 0, {0, 500}, {0, 30341}},
    {"exactly_at_right_slack", &one_screen, {1900, 500}, 120, 0, {2020, 500}, {68949, 30341}},
    {"centre", &one_screen, {960, 540}, 0, 0, {960, 540}, {32768, 32768}},
    {"wrap_at_top", &one_screen, {10, 10}, 0, -111, {10, 1080}, {341, 65536}},
    {"wrap_at_bottom", &one_screen, {10, 1070}, 0, 111, {10, 0}, {341, 0}},
    {"both_axes", &one_screen, {10, 10}, -300, 2000, {1920, 0}, {65536, 0}},
    {"huge_step_saturates_then_wraps", &one_screen, {10, 10}, 2147483647, 0, {0, 10}, {0, 607}},
    {"huge_negative_step", &one_screen, {10, 10}, INT32_MIN, 0, {1920, 10}, {65536, 607}},
    {"two_monitors_wrap_at_left", &left_second, {-1270, 10}, -111, 0, {1920, 10}, {65536, 607}},
    {"two_monitors_left_slack", &left_second, {-1270, 10}, -110, 0, {-1380, 10}, {-2048, 607}},
    {"two_monitors_wrap_at_right", &left_second, {1910, 10}, 111, 0, {-1280, 10}, {0, 607}},
    {"two_monitors_onto_left_monitor", &left_second, {10, 10}, -500, 0, {-490, 10}, {16179, 607}},
    {"two_monitors_within_the_left_one", &left_second, {-1000, 500}, 5, 0, {-995, 500}, {5837, 30341}},
    {"monitor_above_the_primary", &above_second, {100, 10}, 0, -610, {100, -600}, {3413, 17246}},
    {"monitor_above_wrap_at_top", &above_second, {100, -1190}, 0, -111, {100, 1080}, {3413, 65536}},
};

struct motion : ::testing::TestWithParam<motion_case> {
  fake::desktop desk;
  void SetUp() override {
    desk.monitors = *GetParam().monitors;
    desk.cursor = GetParam().cursor;
  }
  void TearDown() override { use_mickeys = 1; }
};

TEST_P(motion, direct_mode_places_the_cursor) {
  const motion_case& c = GetParam();
  use_mickeys = 0;
  move_pointer(c.dx, c.dy);
  calls expected = {"set_cursor_pos " + std::to_string(c.placed.x) + " " + std::to_string(c.placed.y),
                    "mouse_event 0x0001 0 0 0"};
  EXPECT_EQ(desk.injected(), expected);
}

TEST_P(motion, absolute_mode_normalises_over_the_virtual_screen) {
  const motion_case& c = GetParam();
  use_mickeys = 1;
  move_pointer(c.dx, c.dy);
  calls expected = {"mouse_event 0xc001 " + std::to_string(c.normalised.x) + " " + std::to_string(c.normalised.y) +
                    " 0"};
  EXPECT_EQ(desk.injected(), expected);
}

INSTANTIATE_TEST_SUITE_P(pointer, motion, ::testing::ValuesIn(motion_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(pointer, reads_the_virtual_screen_then_the_cursor) {
  fake::desktop desk;
  desk.cursor = {960, 540};
  use_mickeys = 1;
  move_pointer(0, 0);
  calls expected = {"get_system_metrics 79", "get_system_metrics 78", "get_system_metrics 77",
                    "get_system_metrics 76", "get_cursor_pos",        "mouse_event 0xc001 32768 32768 0"};
  EXPECT_EQ(desk.calls, expected);
}

// The desktop may answer the cursor read from what it keeps only for a step that wraps from no
// point: within the slack on both axes.
TEST(pointer, only_steps_within_the_slack_are_announced_as_plain) {
  struct hint_case {
    int32_t dx, dy;
    bool plain;
  } cases[] = {
      {0, 0, true},      {5, -3, true},    {100, -100, true}, {-100, 100, true},
      {101, 0, false},   {0, -101, false}, {-200, 0, false},  {INT32_MIN, 0, false},
      {INT32_MAX, 0, false},
  };
  for (const hint_case& c : cases) {
    fake::desktop desk;
    desk.cursor = {960, 540};
    move_pointer(c.dx, c.dy);
    calls expected;
    if (c.plain) expected.push_back("plain_step_ahead " + std::to_string(c.dx) + " " + std::to_string(c.dy));
    EXPECT_EQ(desk.hints, expected) << c.dx << "," << c.dy;
  }
}

TEST(pointer, unreadable_cursor_counts_as_origin) {
  fake::desktop desk;
  desk.cursor = {500, 500};
  desk.cursor_readable = false;
  use_mickeys = 0;
  move_pointer(5, 6);
  EXPECT_EQ(desk.injected(), (calls{"set_cursor_pos 5 6", "mouse_event 0x0001 0 0 0"}));
  use_mickeys = 1;
}

TEST(pointer, steps_accumulate_on_the_desktop_in_both_modes) {
  for (uint8_t mode : {0, 1}) {
    fake::desktop desk;
    desk.cursor = {100, 100};
    use_mickeys = mode;
    char message[] = "touchmove 5,-3\ntouchmove 5,-3";
    Q_MOUSE mouse;
    uint8_t print = 0;
    exec_records(&mouse, &print, 0, message, sizeof message - 1);
    EXPECT_EQ(desk.cursor.x, 110) << int(mode);
    EXPECT_EQ(desk.cursor.y, 94) << int(mode);
  }
  use_mickeys = 1;
}

// Absolute motion over the virtual screen reaches a monitor beside or above the primary one, as it
// does on the desktop; over the primary monitor alone it would stop at its edge.
TEST(pointer, absolute_mode_reaches_the_other_monitors) {
  struct {
    const std::vector<fake::rect>* monitors;
    int32_t dx, dy;
    platform::point reached;
  } cases[] = {{&left_second, -900, 0, {-890, 500}}, {&above_second, 0, -1100, {10, -600}}};
  for (const auto& c : cases) {
    fake::desktop desk;
    desk.monitors = *c.monitors;
    desk.cursor = {10, 500};
    use_mickeys = 1;
    move_pointer(c.dx, c.dy);
    EXPECT_EQ(desk.cursor.x, c.reached.x);
    EXPECT_EQ(desk.cursor.y, c.reached.y);
  }
}

}  // namespace
