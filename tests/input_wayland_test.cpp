// tests/input_wayland_test.cpp -- the Wayland backends' own logic without a compositor: the
// output layout and the kept pointer, sway's tree, wheel notches and the keymap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/linux/desktop/wheel.h"
#include "platform/linux/wayland/keymap.h"
#include "platform/linux/wayland/layout.h"
#include "platform/linux/wayland/wlroots/tree.h"

namespace {

using platform::point;
using platform::wayland::box;
using platform::wayland::output_layout;

output_layout layout_of(std::initializer_list<box> boxes) {
  output_layout l;
  for (const box& b : boxes) l.outputs[l.count++] = b;
  return l;
}

// A 1920 x 1080 primary output at x 1280, a 1280 x 720 one to its left, top-aligned: the corner
// below the smaller one is no output.
const output_layout two = layout_of({{1280, 0, 1920, 1080}, {0, 0, 1280, 720}});

TEST(WaylandLayout, BoundsAreTheUnionOfTheOutputs) {
  box b = platform::wayland::layout_bounds(two);
  EXPECT_EQ(b.left, 0);
  EXPECT_EQ(b.top, 0);
  EXPECT_EQ(b.width, 3200);
  EXPECT_EQ(b.height, 1080);
  box none = platform::wayland::layout_bounds(output_layout{});
  EXPECT_EQ(none.width, 0);
  EXPECT_EQ(none.height, 0);
}

TEST(WaylandLayout, TheNearestPointOnTheOutputs) {
  struct {
    const char* what;
    int64_t x, y;
    point want;
  } cases[] = {
      {"a point on an output stays", 2000, 500, {2000, 500}},
      {"left of everything: the left edge", -50, 100, {0, 100}},
      {"right of everything: the last column", 3200, 100, {3199, 100}},
      {"far past the right and bottom: the last pixel", 1 << 20, 1 << 20, {3199, 1079}},
      {"below the smaller output: onto its bottom row", 100, 900, {100, 719}},
      {"the gap's corner nearer the primary: onto its left column", 1270, 1000, {1280, 1000}},
      {"above everything: the top row", 1500, -5, {1500, 0}},
  };
  for (const auto& c : cases) {
    point p = platform::wayland::nearest_on_layout(two, c.x, c.y);
    EXPECT_EQ(p.x, c.want.x) << c.what;
    EXPECT_EQ(p.y, c.want.y) << c.what;
  }
  point p = platform::wayland::nearest_on_layout(output_layout{}, int64_t{1} << 40, -7);
  EXPECT_EQ(p.x, INT32_MAX) << "no outputs: the point, cut to 32 bits";
  EXPECT_EQ(p.y, -7);
}

TEST(WaylandLayout, NormalisedCoordinatesOverThePrimaryOutput) {
  const box primary{1280, 0, 1920, 1080};
  struct {
    int32_t nx, ny;
    point want;
  } cases[] = {
      {0, 0, {1280, 0}},
      {65536, 65536, {3200, 1080}},  // one past the last pixel: the caller holds it to the outputs
      {32768, 32768, {2240, 540}},
      {17, 31, {1280 + 0, 1}},       // 17 * 1920 / 65536 = 0.498 rounds down, 31 * 1080 / 65536 = 0.51 up
      {-3413, 0, {1280 - 100, 0}},   // -99.99 rounds to -100: left of the primary output
  };
  for (const auto& c : cases) {
    point p = platform::wayland::point_from_normalised(primary, c.nx, c.ny);
    EXPECT_EQ(p.x, c.want.x) << c.nx;
    EXPECT_EQ(p.y, c.want.y) << c.ny;
  }
  point centre = platform::wayland::primary_centre(two);
  EXPECT_EQ(centre.x, 2240);
  EXPECT_EQ(centre.y, 540);
}

// With the virtual-desk flag the normalised coordinates span every output, as on Windows and X11;
// without it the primary one.
TEST(WaylandLayout, TheVirtualDeskFlagSpansTheWholeLayout) {
  const uint32_t absolute = platform::mouse_move | platform::mouse_absolute;
  box whole = platform::wayland::absolute_area(two, absolute | platform::mouse_virtual_desk);
  EXPECT_EQ(whole.left, 0);
  EXPECT_EQ(whole.width, 3200);
  point left_monitor = platform::wayland::point_from_normalised(whole, 10240, 32768);  // 500 of 3200
  EXPECT_EQ(left_monitor.x, 500);
  EXPECT_EQ(left_monitor.y, 540);
  box primary = platform::wayland::absolute_area(two, absolute);
  EXPECT_EQ(primary.left, 1280);
  EXPECT_EQ(primary.width, 1920);
  EXPECT_EQ(platform::wayland::absolute_area(output_layout{}, absolute | platform::mouse_virtual_desk).width, 0);
}

TEST(LinuxWheel, WholeNotchesAndTheCarry) {
  struct step {
    int32_t amount;
    int32_t notches;
    int32_t carry;
  };
  struct {
    const char* what;
    std::initializer_list<step> steps;
  } cases[] = {
      {"one notch each way", {{120, 1, 0}, {-120, -1, 0}}},
      {"parts add up to a notch", {{-60, 0, -60}, {-60, -1, 0}}},
      {"the remainder is kept", {{250, 2, 10}, {110, 1, 0}}},
      {"a turn the other way drops the remainder", {{100, 0, 100}, {-100, 0, -100}, {-20, -1, 0}}},
      {"zero changes nothing", {{60, 0, 60}, {0, 0, 60}}},
      {"huge amounts are held to 16 bits", {{INT32_MAX, 273, 7}, {INT32_MIN, -273, -8}}},
  };
  for (const auto& c : cases) {
    int32_t carry = 0;
    for (const step& s : c.steps) {
      EXPECT_EQ(platform::wheel_notches(&carry, s.amount), s.notches) << c.what;
      EXPECT_EQ(carry, s.carry) << c.what;
    }
  }
}

TEST(WaylandKeymap, TheModifiersOfTheThreeKeys) {
  platform::wayland::keymap_file k;
  ASSERT_EQ(platform::wayland::make_keymap_file(&k), 0);
  EXPECT_GE(k.fd, 0);
  EXPECT_GT(k.size, 1000u);
  char tail = 1;
  EXPECT_EQ(pread(k.fd, &tail, 1, k.size - 1), 1);
  EXPECT_EQ(tail, 0) << "the size counts the text's NUL";
  EXPECT_EQ(k.modifier_masks[platform::wayland::key_index(platform::vk_shift)], 0x1u);
  EXPECT_EQ(k.modifier_masks[platform::wayland::key_index(platform::vk_control)], 0x4u);
  EXPECT_EQ(k.modifier_masks[platform::wayland::key_index(platform::vk_menu)], 0x8u);
  EXPECT_EQ(platform::wayland::key_index(0x41), -1);
  close(k.fd);
}

// A tree as sway's get_tree gives it, cut to the fields the backend reads.
std::string view(int id, int pid, int x, int y, int w, int h, const char* extra = "") {
  return "{\"id\":" + std::to_string(id) + ",\"type\":\"con\",\"pid\":" + std::to_string(pid) +
         ",\"rect\":{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"width\":" + std::to_string(w) +
         ",\"height\":" + std::to_string(h) + "}" + extra + ",\"nodes\":[],\"floating_nodes\":[]}";
}

std::string workspace(const char* name, const std::string& tiled, const std::string& floating = "") {
  return std::string("{\"id\":90,\"type\":\"workspace\",\"name\":\"") + name + "\",\"nodes\":[" + tiled +
         "],\"floating_nodes\":[" + floating + "]}";
}

std::string output(const char* name, const char* current, const std::string& workspaces) {
  return std::string("{\"id\":80,\"type\":\"output\",\"name\":\"") + name + "\",\"current_workspace\":\"" + current +
         "\",\"nodes\":[" + workspaces + "]}";
}

std::string root(const std::string& outputs) {
  return "{\"id\":1,\"type\":\"root\",\"nodes\":[" + outputs + "]}";
}

platform::wlroots::tree_snapshot parsed(const std::string& json, int* result = nullptr) {
  static platform::wlroots::tree_snapshot t;
  int r = platform::wlroots::parse_tree(json.data(), json.size(), &t);
  if (result) *result = r;
  return t;
}

TEST(SwayTree, WindowsAtPointsAndTheFocus) {
  // Output 1 shows workspace "1": two tiled views, one floating above them, one in a hidden tab.
  // Workspace "2" on the same output is not shown. Output 2 shows "3" with a fullscreen view over
  // a tiled one. The scratchpad's output "__i3" has no current workspace.
  std::string tree = root(
      output("HEADLESS-1", "1",
             workspace("1", view(10, 100, 0, 0, 960, 1080) + "," + view(11, 101, 960, 0, 960, 1080) + "," +
                                view(12, 102, 960, 0, 960, 1080, ",\"visible\":false"),
                       view(13, 103, 800, 400, 400, 300, ",\"visible\":true")) +
                 "," + workspace("2", view(20, 200, 0, 0, 1920, 1080, ",\"focused\":true"))) +
      "," +
      output("HEADLESS-2", "3",
             workspace("3", view(30, 300, 1920, 0, 1920, 1080) + "," +
                                view(31, 301, 1920, 0, 1920, 1080, ",\"fullscreen_mode\":1"))) +
      ",{\"id\":3,\"type\":\"output\",\"name\":\"__i3\",\"nodes\":[" + workspace("__i3_scratch", view(40, 400, 0, 0, 500, 500)) +
      "]}");
  int result = -1;
  platform::wlroots::tree_snapshot t = parsed(tree, &result);
  ASSERT_EQ(result, 0);
  struct {
    const char* what;
    int32_t x, y;
    int64_t id;
  } cases[] = {
      {"a tiled view", 100, 100, 10},
      {"the other tiled view", 1900, 100, 11},
      {"the floating view above the tiled ones", 900, 500, 13},
      {"the floating view's last pixel", 1199, 699, 13},
      {"just past it: tiled again", 1200, 700, 11},
      {"the fullscreen view above the tiled one", 2000, 100, 31},
      {"no window past the layout", 4000, 100, 0},
      {"no window at negative coordinates", -1, 5, 0},
  };
  for (const auto& c : cases) {
    const platform::wlroots::tree_window* w = platform::wlroots::window_at(t, c.x, c.y);
    EXPECT_EQ(w ? w->id : 0, c.id) << c.what;
  }
  EXPECT_EQ(t.focused.id, 20) << "the focused view, even on a workspace not shown";
  EXPECT_EQ(t.focused.pid, 200u);
  ASSERT_NE(platform::wlroots::window_by_id(t, 11), nullptr);
  EXPECT_EQ(platform::wlroots::window_by_id(t, 11)->pid, 101u);
  EXPECT_EQ(platform::wlroots::window_by_id(t, 12), nullptr) << "a view in a hidden tab is not shown";
  EXPECT_EQ(platform::wlroots::window_by_id(t, 40), nullptr) << "the scratchpad is not shown";
  EXPECT_EQ(platform::wlroots::window_by_id(t, 0), nullptr);
}

TEST(SwayTree, BadRepliesGiveAnEmptySnapshotWithoutACrash) {
  std::string deep = "{\"type\":\"root\",\"nodes\":[" + output("O", "1", "") + "],\"floating_nodes\":[";
  std::string nested;
  for (int i = 0; i < 2000; ++i) nested += "{\"nodes\":[";
  for (int i = 0; i < 2000; ++i) nested += "]}";
  struct {
    const char* what;
    std::string json;
    int result;
    int count;
  } cases[] = {
      {"not JSON", "{\"nodes\":[", -1, 0},
      {"not an object", "[1,2,3]", -1, 0},
      {"empty", "", -1, 0},
      {"fields of the wrong type are skipped",
       root(output("O", "1",
                   workspace("1", "{\"id\":\"10\",\"pid\":1,\"rect\":{\"x\":0,\"y\":0,\"width\":9,\"height\":9}}," +
                                      std::string("{\"id\":11,\"pid\":1,\"rect\":[0,0,9,9]},") +
                                      view(12, 5, 0, 0, 9, 9)))),
       0, 1},
      {"a current workspace that is not a string", "{\"nodes\":[{\"type\":\"output\",\"current_workspace\":7}]}", 0, 0},
      {"nesting far deeper than a real tree", root(output("O", "1", workspace("1", nested))), 0, 0},
      {"nesting in the focus search", deep + nested + "]}", 0, 0},
  };
  for (const auto& c : cases) {
    int result = 0;
    platform::wlroots::tree_snapshot t = parsed(c.json, &result);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(t.count, c.count) << c.what;
    EXPECT_EQ(t.focused.id, 0) << c.what;
  }
}

TEST(SwayTree, AtMostTheBoundOfWindows) {
  std::string tiled;
  for (int i = 0; i < platform::wlroots::tree_window_max + 50; ++i) {
    if (i) tiled += ",";
    tiled += view(100 + i, 1, i, 0, 1, 1);
  }
  platform::wlroots::tree_snapshot t = parsed(root(output("O", "1", workspace("1", tiled))));
  EXPECT_EQ(t.count, platform::wlroots::tree_window_max);
}

}  // namespace
