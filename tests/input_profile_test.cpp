// tests/input_profile_test.cpp -- window profiles and scrolling: the profile table, the axis
// choice, scaling, accumulators and thresholds, the three ways of injecting, and when the
// window's owner is read and the window raised.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/version.h"
#include "input/mul_div.h"
#include "input/q_mouse.h"
#include "tests/support/fake_desktop.h"

namespace {

using calls = std::vector<std::string>;

std::string wheel(int32_t amount) { return "mouse_event 0x0800 0 0 " + std::to_string(amount); }
std::string hwheel(int32_t amount) { return "mouse_event 0x1000 0 0 " + std::to_string(amount); }

// Both version flags as the layer reports them, restored after each test.
struct versions : ::testing::Test {
  bool vista = vista_or_later, win8 = win8_or_later;
  void TearDown() override {
    vista_or_later = vista;
    win8_or_later = win8;
  }
};

struct muldiv_case {
  int32_t a, b, c, result;
};
const muldiv_case muldiv_cases[] = {
    {3, 32, 64, 2},            // 1.5 away from zero
    {-3, 32, 64, -2},          // -1.5 away from zero
    {1, 32, 64, 1},            // 0.5
    {5, 13, 64, 1},            // 1.015...
    {-10, -128, 64, 20},
    {10, -128, 64, -20},
    {65536, 1920, 1920, 65536},
    {65536, -40, 1920, -1365},
    {65536, 10, 1080, 607},
    {2147483647, 512, 64, 2147483647},    // past the range: the nearest limit
    {-2147483647 - 1, 512, 64, -2147483647 - 1},
    {7, 7, 0, -1},             // no divisor
};

TEST(mul_div, rounds_to_nearest_with_halves_away_from_zero) {
  for (const muldiv_case& c : muldiv_cases) {
    EXPECT_EQ(mul_div(c.a, c.b, c.c), c.result) << c.a << " * " << c.b << " / " << c.c;
  }
}

struct profile_expect {
  int32_t mul_x, mul_y, min_x, min_y;
  uint8_t hscroll_key, zoom_key, no_raise;
};
const profile_expect defaults = {64, 64, 0, 0, 0, vk_control, 0};

struct profile_case {
  const char* name;
  const char* path;
  profile_expect expect;
};

const profile_case profile_cases[] = {
    {"no_path", nullptr, defaults},
    {"empty_path", "", defaults},
    {"unknown", "/usr/bin/xterm", defaults},
    {"chrome_ends_the_search", "/opt/chrome/explorer/photoshop", defaults},
    {"regedit", "c:\\windows\\regedit.exe", {256, 64, 0, 0, 0, vk_control, 0}},
    {"skype", "/usr/bin/skype", {128, 128, 0, 0, 0, vk_control, 0}},
    {"devenv", "/devenv", {512, 128, 0, 4, 0, vk_control, 0}},
    {"visio", "/visio", {64, 64, 64, 64, vk_shift, vk_control, 0}},
    {"winword", "/winword", {64, 192, 0, 4, 0, vk_control, 0}},
    {"acrobat", "/acrobat", {64, 64, 0, 0, 0, vk_menu, 0}},
    {"illustrator", "/illustrator", {64, 64, 8, 8, 0, vk_menu, 0}},
    {"indesign", "/indesign", {64, 64, 64, 64, vk_control, vk_menu, 0}},
    {"photoshop", "/photoshop", {256, 256, 16, 16, vk_control, vk_menu, 0}},
    {"notepadpp", "/notepad++", {64, 128, 16, 16, 0, vk_control, 0}},
    {"ollydbg", "/ollydbg", {64, 512, 0, 120, 0, vk_control, 0}},
    {"winhex", "/winhex", {64, 128, 0, 120, 0, vk_control, 0}},
    {"wireshark", "/usr/bin/wireshark", {64, 64, 0, 24, 0, vk_control, 0}},
    {"immunitydebugger", "/immunitydebugger", {64, 256, 0, 60, 0, vk_control, 0}},
    {"plugin_container", "/plugin-container", {64, 64, 0, 0, 0, vk_control, 1}},
    {"mplayer", "/usr/bin/mplayer", {64, 64, 0, 24, 0, vk_control, 0}},
    {"terraria", "/terraria", {64, -128, 0, 120, 0, vk_control, 0}},
    {"picasaphotoviewer", "/picasaphotoviewer", {64, -64, 16, 120, 0, vk_control, 0}},
    {"euroscope", "/euroscope", {64, 64, 16, 16, 0, vk_control, 0}},
    {"euroskit", "/euroskit", {512, 64, 0, 0, 0, vk_control, 0}},
    {"sound_forge", "/sound forge/forge", {64, -128, 0, 120, 0, vk_control, 0}},
    {"pidgin", "/usr/bin/pidgin", {32, 32, 16, 16, 0, vk_control, 0}},
    {"x1", "/x1.exe", {64, 64, 16, 16, 0, vk_control, 0}},
    {"fragment_in_a_folder", "/home/u/ollydbg/bin/xev", {64, 512, 0, 120, 0, vk_control, 0}},
    {"earlier_row_wins", "/pidgin/wireshark", {64, 64, 0, 24, 0, vk_control, 0}},
};

class profiles : public ::testing::TestWithParam<profile_case> {};

TEST_P(profiles, table_row) {
  const profile_case& c = GetParam();
  Q_MOUSE m;
  // Fields left over from another profile are reset.
  m.scroll_min_x = m.scroll_min_y = 99;
  m.no_raise = 1;
  m.hscroll_key = vk_shift;
  m.zoom_key = vk_menu;
  scroll_multipliers mul = window_profile(&m, c.path);
  const profile_expect& e = c.expect;
  EXPECT_EQ(mul.x, e.mul_x);
  EXPECT_EQ(mul.y, e.mul_y);
  EXPECT_EQ(m.scroll_min_x, e.min_x);
  EXPECT_EQ(m.scroll_min_y, e.min_y);
  EXPECT_EQ(m.hscroll_key, e.hscroll_key);
  EXPECT_EQ(m.zoom_key, e.zoom_key);
  EXPECT_EQ(m.no_raise, e.no_raise);
}

INSTANTIATE_TEST_SUITE_P(window_profile, profiles, ::testing::ValuesIn(profile_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct explorer_case {
  const char* name;
  bool vista, win8;
  profile_expect expect;
};
const explorer_case explorer_cases[] = {
    {"windows_8_or_later", true, true, {256, 128, 8, 0, 0, vk_control, 0}},
    {"vista_or_7", true, false, {256, 64, 15, 15, 0, vk_control, 0}},
    {"older", false, false, {256, 64, 0, 0, 0, vk_control, 0}},
};

TEST_F(versions, explorer_row_by_release) {
  for (const explorer_case& c : explorer_cases) {
    vista_or_later = c.vista;
    win8_or_later = c.win8;
    Q_MOUSE m;
    scroll_multipliers mul = window_profile(&m, "c:\\windows\\explorer.exe");
    EXPECT_EQ(mul.x, c.expect.mul_x) << c.name;
    EXPECT_EQ(mul.y, c.expect.mul_y) << c.name;
    EXPECT_EQ(m.scroll_min_x, c.expect.min_x) << c.name;
    EXPECT_EQ(m.scroll_min_y, c.expect.min_y) << c.name;
  }
}

// One application under the cursor; scrolls go through the whole path from the window lookup.
struct scrolling : versions {
  fake::desktop desk;
  Q_MOUSE mouse;
  void app(const std::string& path) {
    desk.add_app(5, 100, path);
    desk.cursor = {10, 10};
  }
  calls scroll(int32_t dx, int32_t dy) {
    desk.clear_calls();
    scroll_by(&mouse, dx, dy);
    calls out;
    for (const std::string& c : desk.injected()) {
      if (c.rfind("set_foreground_window", 0) != 0) out.push_back(c);
    }
    return out;
  }
};

struct scroll_step {
  int32_t dx, dy;
  calls injected;
};
struct scroll_case {
  const char* name;
  const char* path;
  bool win8, vista;
  std::vector<scroll_step> steps;
};

const scroll_case scroll_cases[] = {
    {"vertical", "/usr/bin/xterm", true, true, {{0, -3, {wheel(-3)}}}},
    {"equal_magnitudes_vertical", "/usr/bin/xterm", true, true, {{5, 5, {wheel(5)}}, {5, -5, {wheel(-5)}}}},
    {"horizontal_wheel", "/usr/bin/xterm", true, true, {{3, 1, {hwheel(3)}}}},
    {"zero_gives_wheel_0", "/usr/bin/xterm", true, true, {{0, 0, {wheel(0)}}}},
    {"pidgin_threshold_16",
     "/usr/bin/pidgin",
     true,
     true,
     {{0, 3, {}}, {0, 3, {}}, {0, 3, {}}, {0, 3, {}}, {0, 3, {}}, {0, 3, {}}, {0, 3, {}}, {0, 3, {wheel(16)}}}},
    {"ollydbg_second_reaches", "/opt/ollydbg/ollydbg", true, true, {{0, 10, {}}, {0, 10, {wheel(160)}}}},
    {"ollydbg_direction_change_clears", "/opt/ollydbg/ollydbg", true, true,
     {{0, 10, {}}, {0, -10, {}}, {0, -10, {wheel(-160)}}}},
    {"photoshop_horizontal_with_key", "/opt/photoshop", true, true,
     {{10, 2, {"keybd_event 0x11 down", wheel(-40), "keybd_event 0x11 up"}}}},
    {"visio_horizontal_with_shift", "/visio", true, true,
     {{-64, 0, {"keybd_event 0x10 down", wheel(64), "keybd_event 0x10 up"}}}},
    {"terraria_reversed",
     "/games/terraria",
     true,
     true,
     {{0, 10, {}}, {0, 10, {}}, {0, 10, {}}, {0, 10, {}}, {0, 10, {}}, {0, 10, {wheel(-120)}}}},
    {"explorer_win8", "c:\\windows\\explorer.exe", true, true, {{1, 0, {}}, {1, 0, {hwheel(8)}}}},
    {"explorer_vista", "c:\\windows\\explorer.exe", false, true,
     {{1, 0, {}}, {1, 0, {}}, {1, 0, {}}, {1, 0, {hwheel(16)}}, {0, 1, {}}}},
    {"explorer_older", "c:\\windows\\explorer.exe", false, false, {{1, 0, {hwheel(4)}}}},
    {"chrome_before_explorer", "/opt/chrome/explorer", true, true, {{1, 0, {hwheel(1)}}}},
    {"injection_clears_both_axes", "/opt/ollydbg/ollydbg", true, true,
     {{0, 10, {}}, {10, 0, {hwheel(10)}}, {0, 10, {}}, {0, 10, {wheel(160)}}}},
    {"below_threshold_leaves_other_axis", "/usr/bin/pidgin", true, true,
     {{0, 20, {}}, {20, 0, {}}, {0, 20, {wheel(20)}}}},
    {"amounts_saturate", "/opt/ollydbg/ollydbg", true, true,
     {{0, 2147483647, {wheel(2147483647)}}, {0, 2147483647, {wheel(2147483647)}}}},
    {"negated_minimum_saturates", "/visio", true, true,
     {{-2147483647 - 1, 0, {"keybd_event 0x10 down", wheel(2147483647), "keybd_event 0x10 up"}}}},
};

class scrolls : public scrolling, public ::testing::WithParamInterface<scroll_case> {};

TEST_P(scrolls, inject_at_the_threshold) {
  const scroll_case& c = GetParam();
  win8_or_later = c.win8;
  vista_or_later = c.vista;
  app(c.path);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    EXPECT_EQ(scroll(c.steps[i].dx, c.steps[i].dy), c.steps[i].injected) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(scroll_by, scrolls, ::testing::ValuesIn(scroll_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(scrolling, upper_case_path_is_lowered_before_the_lookup) {
  app("/OPT/OllyDbg/OLLYDBG.EXE");
  scroll_by(&mouse, 0, 10);
  EXPECT_EQ(mouse.scroll_mul_y, 512);
  EXPECT_EQ(mouse.scroll_min_y, 120);
}

TEST_F(scrolling, plugin_container_is_never_raised) {
  app("/usr/lib/firefox/plugin-container");
  desk.foreground = 9;
  scroll_by(&mouse, 0, 1);
  scroll_by(&mouse, 0, 1);
  EXPECT_TRUE(desk.calls_of("set_foreground_window").empty());
}

TEST_F(scrolling, other_windows_are_raised_on_the_first_scroll_only) {
  app("/usr/bin/xterm");
  desk.foreground = 9;
  scroll_by(&mouse, 0, 1);
  EXPECT_EQ(desk.calls_of("set_foreground_window"), calls{"set_foreground_window 5"});
  // Another window becomes the foreground; the cursor stays over the same one.
  desk.foreground = 9;
  desk.clear_calls();
  scroll_by(&mouse, 0, 1);
  for (const char* never : {"get_window_process_id", "process_image_path", "get_foreground_window",
                            "set_foreground_window"}) {
    EXPECT_TRUE(desk.calls_of(never).empty()) << never;
  }
  EXPECT_EQ(desk.calls, (calls{"get_cursor_pos", "window_from_point 10 10", "get_ancestor_root 5", wheel(1)}));
}

// The desktop refuses the raise (on Windows, after the user touched its own mouse or keyboard):
// the window is not taken as raised, and the next scroll over it asks again, until it is.
TEST_F(scrolling, a_refused_raise_is_asked_again_on_the_next_scroll) {
  app("/usr/bin/xterm");
  desk.foreground = 9;
  desk.raise_refused = true;
  scroll_by(&mouse, 0, 1);
  scroll_by(&mouse, 0, 1);
  EXPECT_EQ(desk.calls_of("set_foreground_window"), (calls{"set_foreground_window 5", "set_foreground_window 5"}));
  EXPECT_EQ(desk.calls_of("process_image_path").size(), 1u) << "the owner is read once";
  desk.raise_refused = false;
  scroll_by(&mouse, 0, 1);
  EXPECT_EQ(desk.foreground, 5u);
  desk.clear_calls();
  scroll_by(&mouse, 0, 1);
  scroll_by(&mouse, 0, 1);
  EXPECT_TRUE(desk.calls_of("set_foreground_window").empty()) << "raised: not asked again";
  EXPECT_TRUE(desk.calls_of("get_foreground_window").empty());
}

TEST_F(scrolling, foreground_window_is_not_raised_again) {
  app("/usr/bin/xterm");
  desk.foreground = 5;
  scroll_by(&mouse, 0, 1);
  EXPECT_EQ(desk.calls_of("get_foreground_window").size(), 1u);
  EXPECT_TRUE(desk.calls_of("set_foreground_window").empty());
}

TEST_F(scrolling, child_window_counts_as_its_top_level) {
  desk.windows.push_back({7, 5, {0, 0, 100, 100}, 100});  // a child of 5 on top
  app("/usr/bin/pidgin");
  scroll_by(&mouse, 0, 1);
  EXPECT_EQ(mouse.target_window, 5u);
  EXPECT_EQ(desk.calls_of("get_window_process_id"), calls{"get_window_process_id 5"});
  EXPECT_EQ(desk.calls_of("set_foreground_window"), calls{"set_foreground_window 5"});
}

TEST_F(scrolling, no_window_under_the_cursor_changes_nothing) {
  desk.cursor = {10, 10};
  mouse.target_window = 42;
  mouse.scroll_mul_y = 512;
  EXPECT_EQ(scroll(0, 1), calls{wheel(8)});
  EXPECT_EQ(mouse.target_window, 42u);
}

TEST_F(scrolling, owner_without_process_id_gets_the_defaults_without_process_access) {
  desk.windows.push_back({5, 5, {0, 0, 1920, 1080}, 0});
  desk.cursor = {10, 10};
  window_profile(&mouse, "/opt/photoshop");
  mouse.scroll_mul_x = mouse.scroll_mul_y = 256;
  EXPECT_EQ(scroll(3, 1), calls{hwheel(3)});
  EXPECT_TRUE(desk.calls_of("process_image_path").empty());
}

TEST_F(scrolling, unreadable_owner_gets_the_last_row) {
  desk.windows.push_back({5, 5, {0, 0, 1920, 1080}, 100});  // pid 100 has no readable image
  desk.cursor = {10, 10};
  window_profile(&mouse, "/opt/photoshop");
  mouse.scroll_mul_x = mouse.scroll_mul_y = 256;
  EXPECT_EQ(scroll(3, 1), calls{hwheel(3)});
  EXPECT_EQ(desk.calls_of("process_image_path"), calls{"process_image_path 100"});
  EXPECT_EQ(desk.calls_of("set_foreground_window"), calls{"set_foreground_window 5"});
}

TEST_F(scrolling, accumulators_carry_over_to_another_window) {
  app("/opt/ollydbg/ollydbg");
  EXPECT_EQ(scroll(0, 10), calls{});
  desk.windows.insert(desk.windows.begin(), {6, 6, {0, 0, 1920, 1080}, 200});
  desk.images[200] = "/usr/bin/xterm";
  EXPECT_EQ(scroll(0, 1), calls{wheel(81)});
}

}  // namespace
