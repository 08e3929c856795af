// platform/linux/wayland/wlroots/tree.cpp -- sway's layout tree read with nlohmann-json, without
// exceptions: every field is checked for its type before it is used.
#include "platform/linux/wayland/wlroots/tree.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

namespace platform::wlroots {
namespace {

using json = nlohmann::json;

// The field `key` of an object, or null when absent or not an object.
const json* field(const json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

bool integer_field(const json& node, const char* key, int64_t* out) {
  const json* f = field(node, key);
  if (!f || !f->is_number_integer()) return false;
  *out = f->get<int64_t>();
  return true;
}

bool string_is(const json& node, const char* key, const char* value) {
  const json* f = field(node, key);
  return f && f->is_string() && f->get_ref<const std::string&>() == value;
}

bool flag(const json& node, const char* key) {
  const json* f = field(node, key);
  return f && f->is_boolean() && f->get<bool>();
}

int32_t to32(int64_t v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

// A view: a container that holds an application's surface (it has the owner's pid).
bool read_view(const json& node, tree_window* out) {
  int64_t id = 0, pid = 0;
  if (!integer_field(node, "id", &id) || !integer_field(node, "pid", &pid) || id <= 0) return false;
  const json* rect = field(node, "rect");
  int64_t x = 0, y = 0, w = 0, h = 0;
  if (!rect || !integer_field(*rect, "x", &x) || !integer_field(*rect, "y", &y) ||
      !integer_field(*rect, "width", &w) || !integer_field(*rect, "height", &h)) {
    return false;
  }
  out->id = id;
  out->pid = pid > 0 && pid <= UINT32_MAX ? static_cast<uint32_t>(pid) : 0;
  out->rect = {to32(x), to32(y), to32(w), to32(h)};
  return true;
}

// The children of a node under `key` ("nodes" or "floating_nodes"), or null.
const json* children(const json& node, const char* key) {
  const json* c = field(node, key);
  return c && c->is_array() ? c : nullptr;
}

class walker {
 public:
  explicit walker(tree_snapshot* out) : out_(out) {}

  // Finds the focused view anywhere below `node`.
  void find_focus(const json& node, int depth) {
    if (depth > tree_depth_max || out_->focused.id) return;
    tree_window w;
    if (flag(node, "focused") && read_view(node, &w)) {
      out_->focused = w;
      return;
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (const json* c = children(node, key)) {
        for (const json& child : *c) find_focus(child, depth + 1);
      }
    }
  }

  // The shown views below `node` into `list`, in tree order.
  void views(const json& node, int depth, tree_window* list, int* count) {
    if (depth > tree_depth_max || *count >= tree_window_max) return;
    tree_window w;
    if (read_view(node, &w)) {
      // A view in a hidden tab or stack entry is in the tree but not shown.
      const json* visible = field(node, "visible");
      if (!visible || !visible->is_boolean() || visible->get<bool>()) list[(*count)++] = w;
      return;
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (const json* c = children(node, key)) {
        for (const json& child : *c) views(child, depth + 1, list, count);
      }
    }
  }

  void add(const tree_window& w) {
    if (out_->count < tree_window_max) out_->shown[out_->count++] = w;
  }

  // One shown workspace: its fullscreen view, then the floating ones from the top, then the tiled.
  void workspace(const json& ws) {
    tree_window tiled[tree_window_max];
    int tiled_count = 0;
    if (const json* c = children(ws, "nodes")) {
      for (const json& child : *c) views(child, 1, tiled, &tiled_count);
    }
    tree_window floating[tree_window_max];
    int floating_count = 0;
    if (const json* c = children(ws, "floating_nodes")) {
      for (const json& child : *c) views(child, 1, floating, &floating_count);
    }
    for (int i = 0; i < tiled_count; ++i) {
      if (is_fullscreen(tiled[i].id)) add(tiled[i]);
    }
    // Later floating windows are stacked above earlier ones.
    for (int i = floating_count - 1; i >= 0; --i) add(floating[i]);
    for (int i = 0; i < tiled_count; ++i) {
      if (!is_fullscreen(tiled[i].id)) add(tiled[i]);
    }
  }

  void note_fullscreen(const json& node, int depth) {
    if (depth > tree_depth_max) return;
    int64_t mode = 0, id = 0;
    if (integer_field(node, "fullscreen_mode", &mode) && mode != 0 && integer_field(node, "id", &id) &&
        fullscreen_count_ < tree_window_max) {
      fullscreen_[fullscreen_count_++] = id;
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (const json* c = children(node, key)) {
        for (const json& child : *c) note_fullscreen(child, depth + 1);
      }
    }
  }

 private:
  bool is_fullscreen(int64_t id) const {
    for (int i = 0; i < fullscreen_count_; ++i) {
      if (fullscreen_[i] == id) return true;
    }
    return false;
  }

  tree_snapshot* out_;
  int64_t fullscreen_[tree_window_max] = {};
  int fullscreen_count_ = 0;
};

}  // namespace

int parse_tree(const char* text, size_t size, tree_snapshot* out) {
  out->count = 0;
  out->focused = tree_window{};
  json root = json::parse(text, text + size, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return -1;
  walker walk(out);
  walk.note_fullscreen(root, 0);
  walk.find_focus(root, 0);
  const json* outputs = children(root, "nodes");
  if (!outputs) return 0;
  for (const json& output : *outputs) {
    // Each output shows one workspace; sway's scratchpad lives on an output of its own, "__i3".
    const json* current = field(output, "current_workspace");
    if (!string_is(output, "type", "output") || !current || !current->is_string()) continue;
    const json* workspaces = children(output, "nodes");
    if (!workspaces) continue;
    for (const json& ws : *workspaces) {
      if (string_is(ws, "type", "workspace") &&
          string_is(ws, "name", current->get_ref<const std::string&>().c_str())) {
        walk.workspace(ws);
      }
    }
  }
  return 0;
}

const tree_window* window_at(const tree_snapshot& tree, int32_t x, int32_t y) {
  for (int i = 0; i < tree.count; ++i) {
    const wayland::box& r = tree.shown[i].rect;
    if (x >= r.left && y >= r.top && int64_t{x} < int64_t{r.left} + r.width &&
        int64_t{y} < int64_t{r.top} + r.height) {
      return &tree.shown[i];
    }
  }
  return nullptr;
}

const tree_window* window_by_id(const tree_snapshot& tree, int64_t id) {
  if (id == 0) return nullptr;
  for (int i = 0; i < tree.count; ++i) {
    if (tree.shown[i].id == id) return &tree.shown[i];
  }
  return tree.focused.id == id ? &tree.focused : nullptr;
}

}  // namespace platform::wlroots
