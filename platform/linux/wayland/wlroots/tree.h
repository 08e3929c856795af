// platform/linux/wayland/wlroots/tree.h -- the windows in sway's layout tree (IPC get_tree):
// which one is at a point, which one has the focus, and who owns it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/wayland/layout.h"

namespace platform::wlroots {

struct tree_window {
  int64_t id = 0;    // the container's con_id, which the focus command names
  uint32_t pid = 0;  // 0 when the tree gives none
  wayland::box rect;  // in layout coordinates, decorations included
};

// Bounds of what a snapshot takes in, and how deep the tree is walked.
constexpr int tree_window_max = 256;
constexpr int tree_depth_max = 64;

// The windows shown now, in hit order (topmost first: fullscreen, floating from the top down,
// then tiled), and the focused window wherever it is.
struct tree_snapshot {
  tree_window shown[tree_window_max];
  int count = 0;
  tree_window focused;  // id 0 when no window has the focus
};

// Reads get_tree's reply: 0, or -1 when it is not a tree (the snapshot is then empty).
int parse_tree(const char* json, size_t size, tree_snapshot* out);

// The shown window that holds the layout point, or null.
const tree_window* window_at(const tree_snapshot& tree, int32_t x, int32_t y);

// The window with that id among the shown ones or the focused one, or null.
const tree_window* window_by_id(const tree_snapshot& tree, int64_t id);

}  // namespace platform::wlroots
