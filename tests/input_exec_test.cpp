// tests/input_exec_test.cpp -- the command interpreter: records, words, numbers, logging, stated
// as the exact calls each message makes on the fake desktop.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/log.h"
#include "input/exec_msg.h"
#include "input/pointer.h"
#include "input/q_mouse.h"
#include "tests/support/fake_desktop.h"

namespace {

using calls = std::vector<std::string>;

const std::string left_down = "mouse_event 0x0002 0 0 0";
const std::string left_up = "mouse_event 0x0004 0 0 0";
const std::string right_down = "mouse_event 0x0008 0 0 0";
const std::string right_up = "mouse_event 0x0010 0 0 0";
const std::string ctrl_down = "keybd_event 0x11 down";
const std::string ctrl_up = "keybd_event 0x11 up";
const std::string wheel_0 = "mouse_event 0x0800 0 0 0";

struct interpreter : ::testing::Test {
  fake::desktop desk;
  Q_MOUSE mouse;
  uint8_t print = 0;
  uint8_t print_once = 0;

  void SetUp() override {
    use_mickeys = 0;  // placed cursor: the calls show the target position plainly
    desk.cursor = {10, 10};
  }
  void TearDown() override { use_mickeys = 1; }

  // The message in a buffer of its own with the NUL after it; what it returned.
  int32_t run(const std::string& message) {
    std::vector<char> buffer(message.begin(), message.end());
    buffer.push_back(0);
    return exec_records(&mouse, &print, print_once, buffer.data(), static_cast<uint32_t>(message.size()));
  }
};

struct message_case {
  const char* name;
  std::string message;
  int32_t result;
  calls injected;
};

const message_case message_cases[] = {
    {"press", "down L", 0, {left_down}},
    {"press_then_release", "down L, up L", 0, {left_down, left_up}},
    {"extended_button_with_data_0", "down X", 0, {"mouse_event 0x0080 0 0 0"}},
    {"middle_and_right", "down M, up R", 0, {"mouse_event 0x0020 0 0 0", right_up}},
    {"only_the_first_letter_counts", "down Left", 0, {left_down}},
    {"unknown_letter", "down Q", 0, {}},
    {"unknown_word", "tap L", 0, {}},
    {"word_is_case_sensitive", "Down L", 0, {}},
    {"move", "touchmove 5,-3", 0, {"set_cursor_pos 15 7", "mouse_event 0x0001 0 0 0"}},
    {"move_blank_before_second", "touchmove 5, -3", 0, {"set_cursor_pos 15 7", "mouse_event 0x0001 0 0 0"}},
    {"move_without_comma_ends", "touchmove 5\ndown L", 0, {}},
    {"move_comma_last_byte", "touchmove 5,", 0, {}},
    {"comma_not_looked_for_in_first_byte", "touchmove ,5", 0, {}},
    {"scroll_third_number_passed_over", "scroll 1,2,3", 0, {"mouse_event 0x0800 0 0 2"}},
    {"scroll_then_zoom", "scroll 0,-2\nzoom 120", 0,
     {"mouse_event 0x0800 0 0 -2", ctrl_down, "mouse_event 0x0800 0 0 120", wheel_0, ctrl_up}},
    {"zoom_order", "zoom -120", 0, {ctrl_down, "mouse_event 0x0800 0 0 -120", wheel_0, ctrl_up}},
    {"word_spans_line_feed", "up\ndown L", 0, {}},
    {"two_line_feeds_second_record_unknown", "down L\n\nup L", 0, {left_down}},
    {"blanks_after_separator_skipped", "down L\n   up L", 0, {left_down, left_up}},
    {"comma_line_feed_separates", "down L,\nup L", 0, {left_down, left_up}},
    {"comma_without_blank_does_not_separate", "down L,up L", 0, {left_down}},
    {"empty_argument_swallows_next_record", "down \nup L", 0, {}},
    {"leading_blank_empty_word", " down L", 0, {}},
    {"no_blank_at_all", "downL", -1, {}},
    {"empty_message", "", -1, {}},
    {"blank_is_last_byte", "down L, up ", 0, {left_down}},
    {"later_record_without_blank", "down L\nup", -1, {left_down}},
    {"three_records", "down L, up L, down R", 0, {left_down, left_up, right_down}},
    {"separator_then_end", "down L\n", 0, {left_down}},
    {"separator_blanks_then_end", "down L,   ", 0, {left_down}},
};

class messages : public interpreter, public ::testing::WithParamInterface<message_case> {};

TEST_P(messages, make_exactly_these_calls) {
  const message_case& c = GetParam();
  EXPECT_EQ(run(c.message), c.result);
  EXPECT_EQ(desk.injected(), c.injected);
}

INSTANTIATE_TEST_SUITE_P(interpreter, messages, ::testing::ValuesIn(message_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct number_case {
  const char* name;
  std::string text;
  int32_t value;
};

const number_case number_cases[] = {
    {"plain", "42", 42},
    {"negative", "-7", -7},
    {"plus_sign", "+7", 7},
    {"white_space_skipped", "\t\v\f\r 7", 7},
    {"line_feed_skipped", "\n9", 9},
    {"digits_end_at_other_byte", "12abc", 12},
    {"no_digits", "abc", 0},
    {"sign_alone", "-", 0},
    {"max", "2147483647", 2147483647},
    {"past_max", "2147483648", 2147483647},
    {"far_past_max", "99999999999999999999999", 2147483647},
    {"min", "-2147483648", INT32_MIN},
    {"past_min", "-2147483649", INT32_MIN},
};

class numbers : public interpreter, public ::testing::WithParamInterface<number_case> {};

// The zoom amount reaches the wheel unscaled, so it shows the number as read.
TEST_P(numbers, read_by_the_number_rules) {
  const number_case& c = GetParam();
  run("zoom " + c.text);
  calls expected = {ctrl_down, "mouse_event 0x0800 0 0 " + std::to_string(c.value), wheel_0, ctrl_up};
  EXPECT_EQ(desk.injected(), expected);
}

INSTANTIATE_TEST_SUITE_P(interpreter, numbers, ::testing::ValuesIn(number_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// At a connection's end the buttons its client left held are released, each once; buttons it
// released itself, or never pressed, get nothing.
TEST_F(interpreter, buttons_left_held_are_released_at_the_end) {
  struct {
    const char* what;
    std::vector<std::string> messages;
    calls released;
  } cases[] = {
      {"a drag cut off", {"down L", "touchmove 5,0"}, {left_up}},
      {"pressed twice, released once", {"down L", "down L", "up L"}, {}},
      {"two held, one released", {"down R, down L", "up L"}, {right_up}},
      {"all four held", {"down L, down M, down R, down X"},
       {left_up, "mouse_event 0x0040 0 0 0", right_up, "mouse_event 0x0100 0 0 0"}},
      {"nothing pressed", {"zoom 120", "down Q"}, {}},
  };
  for (auto& c : cases) {
    mouse = Q_MOUSE{};
    for (const std::string& m : c.messages) run(m);
    desk.calls.clear();
    release_held_buttons(&mouse);
    EXPECT_EQ(desk.injected(), c.released) << c.what;
    desk.calls.clear();
    release_held_buttons(&mouse);
    EXPECT_EQ(desk.injected(), calls{}) << c.what << ": released once";
  }
}

TEST_F(interpreter, record_end_scan_stops_at_the_message_end_after_a_last_comma) {
  // The message is "down L,"; the bytes after its NUL must never be read as a next record.
  const char bytes[] = "down L,\0 up R";
  std::vector<char> buffer(bytes, bytes + sizeof bytes);
  EXPECT_EQ(exec_records(&mouse, &print, print_once, buffer.data(), 7), 0);
  EXPECT_EQ(desk.injected(), calls{left_down});
}

TEST_F(interpreter, nothing_past_the_length_is_read_even_without_a_nul) {
  // Only the first 6 bytes are the message: "down L" without the ", up R" that follows in memory.
  std::vector<char> buffer = {'d', 'o', 'w', 'n', ' ', 'L', ',', ' ', 'u', 'p', ' ', 'R', 0};
  EXPECT_EQ(exec_records(&mouse, &print, print_once, buffer.data(), 6), 0);
  EXPECT_EQ(desk.injected(), calls{left_down});
}

TEST_F(interpreter, random_messages_stay_inside_their_bytes) {
  // Messages built from the protocol's own pieces, each in a heap block of exactly its length
  // (no NUL after it): a read past the end shows under the address sanitizer.
  const std::string pieces[] = {"down", "up", "scroll", "touchmove", "zoom", " ", ",", ", ", "\n", "L", "R",
                                "X", "5", "-3", "2147483648", "", "\t", "tap", std::string(1, '\0')};
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 20000; ++round) {
    std::string message;
    for (int n = next() % 12; n > 0; --n) message += pieces[next() % (sizeof pieces / sizeof pieces[0])];
    std::unique_ptr<char[]> exact(new char[message.size() ? message.size() : 1]);
    std::memcpy(exact.get(), message.data(), message.size());
    int32_t r = exec_records(&mouse, &print, print_once, exact.get(), static_cast<uint32_t>(message.size()));
    ASSERT_TRUE(r == 0 || r == -1) << message;
  }
}

TEST_F(interpreter, word_blanks_become_nul_in_place) {
  char buffer[] = "down L, up L";
  exec_records(&mouse, &print, print_once, buffer, sizeof buffer - 1);
  EXPECT_EQ(std::string(buffer, sizeof buffer - 1), std::string("down\0L, up\0L", 12));
}

std::vector<std::string> logged;
void capture(log_stream, const char* bytes, size_t length) { logged.emplace_back(bytes, length); }

struct log_case {
  const char* name;
  uint8_t print_once;
  std::vector<size_t> lengths;   // messages sent in turn
  std::vector<std::string> lines;
};

const log_case log_cases[] = {
    {"longer_than_64_noted", 0, {65}, {"... (truncated)\n"}},
    {"64_bytes_quiet", 0, {64}, {}},
    {"every_long_message_noted", 0, {65, 10, 70}, {"... (truncated)\n", "... (truncated)\n"}},
    {"print_once_first_long_message_only", 1, {65, 65}, {"... (truncated)\n"}},
    {"print_once_first_short_message_silences", 1, {10, 65}, {}},
};

class logging : public interpreter, public ::testing::WithParamInterface<log_case> {};

TEST_P(logging, writes_the_truncated_line_by_the_flags) {
  const log_case& c = GetParam();
  print = 1;
  print_once = c.print_once;
  logged.clear();
  log_set_sink(capture);
  for (size_t n : c.lengths) run("tap " + std::string(n - 4, 'x'));
  log_set_sink(nullptr);
  EXPECT_EQ(logged, c.lines);
}

INSTANTIATE_TEST_SUITE_P(interpreter, logging, ::testing::ValuesIn(log_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(interpreter, print_clear_logs_nothing) {
  logged.clear();
  log_set_sink(capture);
  run("tap " + std::string(100, 'x'));
  log_set_sink(nullptr);
  EXPECT_TRUE(logged.empty());
}

TEST_F(interpreter, zoom_tracks_the_window_before_pressing_its_key) {
  desk.add_app(5, 100, "/opt/acrobat/bin/acroread");
  desk.cursor = {10, 10};
  run("zoom 120");
  // The raise (the end of the tracking) comes before the key that the profile chose.
  calls order = desk.injected();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "set_foreground_window 5");
  EXPECT_EQ(desk.calls_of("keybd_event"), (calls{"keybd_event 0x12 down", "keybd_event 0x12 up"}));
}

// The commands of the Wine desktop test's photoshop row, as one message: the window is raised
// before the first wheel turn, by the scroll that turns it; the threshold, the horizontal turn
// through Ctrl and the zoom through Alt follow in order, and nothing raises it again.
TEST_F(interpreter, photoshop_is_raised_before_the_wheel_turns) {
  desk.add_app(5, 100, "C:\\Program Files\\Adobe\\Photoshop.exe");
  desk.foreground = 9;
  desk.cursor = {10, 10};
  run("scroll 0,4, scroll 0,2, scroll 0,2, scroll 10,2, zoom 120");
  EXPECT_EQ(desk.injected(), (calls{"set_foreground_window 5", "mouse_event 0x0800 0 0 16",
                                    "mouse_event 0x0800 0 0 16", ctrl_down, "mouse_event 0x0800 0 0 -40", ctrl_up,
                                    "keybd_event 0x12 down", "mouse_event 0x0800 0 0 120", wheel_0,
                                    "keybd_event 0x12 up"}));
}

}  // namespace
