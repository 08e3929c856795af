// tests/input_typing_test.cpp -- the typing commands `text` and `key`, stated as the exact calls
// each message makes on the fake desktop, and what they log.
#include <gtest/gtest.h>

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
const std::string enter_down = "press_key 0x0d down";
const std::string enter_up = "press_key 0x0d up";
const std::string tab_down = "press_key 0x09 down";
const std::string tab_up = "press_key 0x09 up";
const std::string ctrl_down = "press_key 0x11 down";
const std::string ctrl_up = "press_key 0x11 up";
const std::string shift_down = "press_key 0x10 down";
const std::string shift_up = "press_key 0x10 up";

std::vector<std::string> logged;
void capture(log_stream, const char* bytes, size_t length) { logged.emplace_back(bytes, length); }

struct typing : ::testing::Test {
  fake::desktop desk;
  Q_MOUSE mouse;
  uint8_t print = 0;
  uint8_t print_once = 0;

  void SetUp() override {
    logged.clear();
    log_set_sink(capture);
  }
  void TearDown() override { log_set_sink(nullptr); }

  int32_t run(const std::string& message) {
    std::vector<char> buffer(message.begin(), message.end());
    buffer.push_back(0);
    return exec_records(&mouse, &print, print_once, buffer.data(), static_cast<uint32_t>(message.size()));
  }
};

struct message_case {
  const char* name;
  std::string message;
  calls injected;
};

const message_case message_cases[] = {
    // text
    {"text_as_it_stands", "text Hello, Свят! ✓ 日本", {"type_text Hello, Свят! ✓ 日本"}},
    {"text_separators_are_text", "text a, up L\nb", {"type_text a, up L", enter_down, enter_up, "type_text b"}},
    {"text_after_other_records", "down L, text x, up L", {left_down, "type_text x, up L"}},
    {"text_beyond_the_plane", "text 😀", {"type_text 😀"}},
    {"text_tab_is_tab", "text a\tb", {"type_text a", tab_down, tab_up, "type_text b"}},
    {"text_crlf_is_one_enter", "text a\r\n", {"type_text a", enter_down, enter_up}},
    {"text_controls_skipped", std::string("text a\x01\x1b\x7f") + "\xc2\x85" + "b", {"type_text ab"}},
    {"text_nul_skipped", std::string("text a\0b", 8), {"type_text ab"}},
    {"text_only_controls", "text \x02\x03", {}},
    {"text_empty", "text ", {}},
    {"text_blank_typed", "text  ", {"type_text  "}},
    {"text_invalid_types_nothing", "text ok\xff", {}},
    {"text_cut_character", "text ok\xe2\x9c", {}},
    {"text_overlong", "text \xc0\xaf", {}},
    {"text_surrogate", "text \xed\xa0\x80", {}},
    {"text_past_u10ffff", "text \xf4\x90\x80\x80", {}},
    {"text_is_case_sensitive", "Text a", {}},
    // key
    {"key_named", "key enter", {enter_down, enter_up}},
    {"key_chord_in_order", "key ctrl+shift+t",
     {ctrl_down, shift_down, "press_key U+0074 down", "press_key U+0074 up", shift_up, ctrl_up}},
    {"key_alt_tab", "key alt+tab", {"press_key 0x12 down", tab_down, tab_up, "press_key 0x12 up"}},
    {"key_super_alone", "key super", {"press_key 0x5b down", "press_key 0x5b up"}},
    {"key_letter_lowered", "key ctrl+T", {ctrl_down, "press_key U+0074 down", "press_key U+0074 up", ctrl_up}},
    {"key_plus_itself", "key ctrl++", {ctrl_down, "press_key U+002B down", "press_key U+002B up", ctrl_up}},
    {"key_repeated_modifier_once", "key ctrl+ctrl+a",
     {ctrl_down, "press_key U+0061 down", "press_key U+0061 up", ctrl_up}},
    {"key_then_next_record", "key escape, down L", {"press_key 0x1b down", "press_key 0x1b up", left_down}},
    {"key_line_feed_separates", "key f12\ndown L", {"press_key 0x7b down", "press_key 0x7b up", left_down}},
    {"key_comma_itself", "key ctrl+,, down L",
     {ctrl_down, "press_key U+002C down", "press_key U+002C up", ctrl_up, left_down}},
    {"key_media", "key volumeup, key playpause",
     {"press_key 0xaf down", "press_key 0xaf up", "press_key 0xb3 down", "press_key 0xb3 up"}},
    {"key_unknown_name", "key hyper+a, down L", {left_down}},
    {"key_unknown_key", "key ctrl+bogus", {}},
    {"key_modifier_without_key", "key ctrl+", {}},
    {"key_name_case_sensitive", "key Enter", {}},
    {"key_two_characters", "key ab", {}},
    {"key_empty_swallows_next_record", "key \ndown L", {}},
    {"key_is_the_last_byte", "key ", {}},
};

class messages : public typing, public ::testing::WithParamInterface<message_case> {};

TEST_P(messages, make_exactly_these_calls) {
  const message_case& c = GetParam();
  EXPECT_EQ(run(c.message), 0);
  EXPECT_EQ(desk.injected(), c.injected);
  EXPECT_EQ(mouse.held_key_count, 0) << "a key is still held";
}

INSTANTIATE_TEST_SUITE_P(typing, messages, ::testing::ValuesIn(message_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every named key and the key it presses.
TEST_F(typing, each_name_presses_its_key) {
  const struct {
    const char* name;
    unsigned key;
  } names[] = {
      {"enter", 0x0d},     {"backspace", 0x08},  {"tab", 0x09},       {"escape", 0x1b},    {"delete", 0x2e},
      {"insert", 0x2d},    {"home", 0x24},       {"end", 0x23},       {"pageup", 0x21},    {"pagedown", 0x22},
      {"left", 0x25},      {"right", 0x27},      {"up", 0x26},        {"down", 0x28},      {"f1", 0x70},
      {"f2", 0x71},        {"f3", 0x72},         {"f4", 0x73},        {"f5", 0x74},        {"f6", 0x75},
      {"f7", 0x76},        {"f8", 0x77},         {"f9", 0x78},        {"f10", 0x79},       {"f11", 0x7a},
      {"f12", 0x7b},       {"space", 0x20},      {"menu", 0x5d},      {"printscreen", 0x2c}, {"volumeup", 0xaf},
      {"volumedown", 0xae}, {"mute", 0xad},      {"playpause", 0xb3}, {"nexttrack", 0xb0}, {"prevtrack", 0xb1},
      {"ctrl", 0x11},      {"shift", 0x10},      {"alt", 0x12},       {"super", 0x5b},
  };
  for (const auto& n : names) {
    desk.clear_calls();
    run(std::string("key ") + n.name);
    char down[32], up[32];
    std::snprintf(down, sizeof down, "press_key 0x%02x down", n.key);
    std::snprintf(up, sizeof up, "press_key 0x%02x up", n.key);
    EXPECT_EQ(desk.injected(), (calls{down, up})) << n.name;
  }
}

// A long text reaches the desktop whole, in pieces the desktop takes one call at a time.
TEST_F(typing, long_text_arrives_whole) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  text += "ü";
  run("text " + text);
  std::string typed;
  for (const std::string& c : desk.calls_of("type_text ")) typed += c.substr(10);
  EXPECT_EQ(typed, text);
  EXPECT_GT(desk.calls_of("type_text ").size(), 1u);
}

// Bad typing is logged once per connection; the next connection logs it again.
TEST_F(typing, bad_typing_is_logged_once_per_connection) {
  run("key hyper");
  run("key hyper+q");
  run("text \xff");
  run("text \xfe");
  EXPECT_EQ(logged, (calls{"!! key: unknown key \"hyper\"\n", "!! text: invalid UTF-8, nothing typed\n"}));
  logged.clear();
  release_held_buttons(&mouse);
  run("key \x1b[31m");
  EXPECT_EQ(logged, (calls{"!! key: unknown key \"\\x1B[31m\"\n"}));
}

TEST_F(typing, long_unknown_name_is_logged_cut) {
  run("key " + std::string(100, 'x'));
  EXPECT_EQ(logged, (calls{"!! key: unknown key \"" + std::string(32, 'x') + "\"\n"}));
}

// Keys still held when a connection ends are released in the reverse order, once.
TEST_F(typing, held_keys_released_at_the_end) {
  mouse.held_keys[0] = 0x11;
  mouse.held_keys[1] = 0x10;
  mouse.held_key_count = 2;
  release_held_buttons(&mouse);
  EXPECT_EQ(desk.injected(), (calls{shift_up, ctrl_up}));
  desk.clear_calls();
  release_held_buttons(&mouse);
  EXPECT_EQ(desk.injected(), calls{});
}

// A backend without typing keeps the seam's own calls, which do nothing.
TEST(typing_seam, a_backend_without_typing_does_nothing) {
  struct quiet final : platform::desktop_backend {
    int events = 0;
    void mouse_event(uint32_t, int32_t, int32_t, int32_t) override { ++events; }
    void keybd_event(uint8_t, uint32_t) override { ++events; }
    int32_t set_cursor_pos(int32_t, int32_t) override { return 0; }
    int32_t get_cursor_pos(platform::point*) override { return 0; }
    int32_t get_system_metrics(int32_t) override { return 0; }
    platform::window_t window_from_point(platform::point) override { return 0; }
    platform::window_t get_ancestor_root(platform::window_t) override { return 0; }
    uint32_t get_window_process_id(platform::window_t) override { return 0; }
    uint32_t process_image_path(uint32_t, char*, uint32_t) override { return 0; }
    platform::window_t get_foreground_window() override { return 0; }
    int32_t set_foreground_window(platform::window_t) override { return 0; }
  } desk;
  platform::desktop_backend* before = platform::install_desktop(&desk);
  Q_MOUSE mouse;
  uint8_t print = 0;
  char message[] = "key ctrl+a\ntext hi";
  exec_records(&mouse, &print, 0, message, sizeof message - 1);
  platform::install_desktop(before);
  EXPECT_EQ(desk.events, 0);
}

}  // namespace
