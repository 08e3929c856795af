// tests/input_kwin_test.cpp -- the KDE backend's reading of its KWin script's report (the pointer,
// then the windows), and the window at a point, by key, and the active one.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/wayland/kwin/windows.h"

namespace {

using platform::kwin::active_window;
using platform::kwin::max_windows;
using platform::kwin::parse_window_list;
using platform::kwin::shown_window;
using platform::kwin::window_at;
using platform::kwin::window_by_key;
using platform::kwin::window_list;

int parse(const std::string& text, window_list* out) { return parse_window_list(text.data(), text.size(), out); }

// Two windows overlapping, reported bottom first as KWin's client list may; a third on another
// output left of the primary.
const std::string report =
    "639 399\n"
    "3 101 0 0 0 800 600 {aaaa-1}\n"
    "7 102 1 400 300 500 400 {bbbb-2}\n"
    "1 103 0 -1280 0 1280 800 {cccc-3}";

TEST(KwinWindows, ReadsThePointerAndTheWindowsTopFirst) {
  window_list l;
  ASSERT_EQ(parse(report, &l), 0);
  EXPECT_EQ(l.cursor_x, 639);
  EXPECT_EQ(l.cursor_y, 399);
  ASSERT_EQ(l.count, 3);
  EXPECT_STREQ(l.windows[0].key, "{bbbb-2}");
  EXPECT_EQ(l.windows[0].pid, 102u);
  EXPECT_TRUE(l.windows[0].active);
  EXPECT_EQ(l.windows[0].left, 400);
  EXPECT_EQ(l.windows[0].height, 400);
  EXPECT_STREQ(l.windows[1].key, "{aaaa-1}");
  EXPECT_STREQ(l.windows[2].key, "{cccc-3}");
  EXPECT_EQ(l.windows[2].left, -1280);
}

TEST(KwinWindows, TheTopmostWindowHoldsAPoint) {
  window_list l;
  ASSERT_EQ(parse(report, &l), 0);
  struct {
    int64_t x, y;
    const char* key;  // null: no window there
  } cases[] = {
      {10, 10, "{aaaa-1}"},       {450, 350, "{bbbb-2}"},  // both hold it: the upper one
      {799, 599, "{bbbb-2}"},     {399, 299, "{aaaa-1}"},  {899, 699, "{bbbb-2}"},
      {900, 699, nullptr},        {899, 700, nullptr},     {-1, 0, "{cccc-3}"},
      {-1281, 0, nullptr},        {2000, 2000, nullptr},   {-1280, 799, "{cccc-3}"},
  };
  for (const auto& c : cases) {
    const shown_window* w = window_at(l, c.x, c.y);
    if (!c.key) {
      EXPECT_EQ(w, nullptr) << c.x << "," << c.y;
    } else {
      ASSERT_NE(w, nullptr) << c.x << "," << c.y;
      EXPECT_STREQ(w->key, c.key) << c.x << "," << c.y;
    }
  }
}

TEST(KwinWindows, ByKeyAndTheActiveOne) {
  window_list l;
  ASSERT_EQ(parse(report, &l), 0);
  ASSERT_NE(window_by_key(l, "{cccc-3}"), nullptr);
  EXPECT_EQ(window_by_key(l, "{cccc-3}")->pid, 103u);
  EXPECT_EQ(window_by_key(l, "{dddd-4}"), nullptr);
  ASSERT_NE(active_window(l), nullptr);
  EXPECT_STREQ(active_window(l)->key, "{bbbb-2}");
  ASSERT_EQ(parse("5 5\n1 9 0 0 0 10 10 {x}\n", &l), 0);
  EXPECT_EQ(active_window(l), nullptr);
}

TEST(KwinWindows, NoWindowsIsAList) {
  window_list l;
  ASSERT_EQ(parse("-5 7", &l), 0);
  EXPECT_EQ(l.cursor_x, -5);
  EXPECT_EQ(l.count, 0);
  ASSERT_EQ(parse("1 2\n", &l), 0);
  EXPECT_EQ(l.count, 0);
  EXPECT_EQ(window_at(l, 1, 2), nullptr);
}

TEST(KwinWindows, ABadReportIsNoList) {
  const char* bad[] = {
      "",
      "639",
      "x 1",
      "1 2\n3 101 0 0 0 800 600",                  // no key
      "1 2\n3 101 0 0 0 800 {k}",                  // a number missing
      "1 2\n3 101 2 0 0 800 600 {k}",              // active is 0 or 1
      "1 2\n3 -101 0 0 0 800 600 {k}",             // no negative pid
      "1 2\n3 101 0 0 0 -800 600 {k}",             // no negative size
      "1 2\n3 101 0 0 0 99999999999 600 {k}",      // out of range
      "1 2\n3 101 0 0 0 800 600 {k} more",         // a space in the key
      "1 2\n3 101 0 0 0 800 600 {0123456789012345678901234567890123456789012345678}",  // too long
      "99999999999 2",
  };
  for (const char* text : bad) {
    window_list l;
    l.count = 5;
    EXPECT_EQ(parse(text, &l), -1) << text;
    EXPECT_EQ(l.count, 0) << text;
  }
}

TEST(KwinWindows, AtMostMaxWindowsAreKept) {
  std::string text = "0 0\n";
  for (int i = 0; i < max_windows + 10; ++i) {
    text += std::to_string(i) + " " + std::to_string(i + 1) + " 0 0 0 10 10 {w" + std::to_string(i) + "}\n";
  }
  window_list l;
  ASSERT_EQ(parse(text, &l), 0);
  EXPECT_EQ(l.count, max_windows);
  // Top first: the highest stacking among those kept.
  EXPECT_EQ(l.windows[0].stacking, max_windows - 1);
}

}  // namespace
