// platform/linux/x11/x11_windows.cpp -- windows: the one under a point, its top-level inside a
// window manager's frame, its owner (X-Resource, else _NET_WM_PID) and the foreground (EWMH, else
// the focus).
#include "platform/linux/x11/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>

#include "platform/linux/desktop/process_image.h"

#include <cstdio>
#include <cstring>

namespace platform::x11 {
namespace {

// _NET_ACTIVE_WINDOW message source: a pager, which managers obey without focus-stealing rules.
constexpr long net_active_source_pager = 2;

}  // namespace

window_t x11_desktop::window_from_point(point p) {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t call = ++calls_;
  if (!usable()) return 0;
  int rx = p.x + primary_.left, ry = p.y + primary_.top;
  // The pointer query just before saw the same point: its answer is this one, one round trip less.
  if (pointer_call_ + 1 == call && rx == pointer_x_ && ry == pointer_y_) return pointer_child_;
  Window child = None;
  int x, y;
  // The outermost window under the point: a top-level, or a window manager's frame.
  if (!XTranslateCoordinates(dpy_, root_, root_, rx, ry, &x, &y, &child)) return 0;
  return usable() ? child : 0;
}

bool x11_desktop::has_wm_state(Window w) {
  Atom type = None;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  int r = XGetWindowProperty(dpy_, w, wm_state_, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data);
  if (data) XFree(data);
  return r == Success && type != None;
}

// The client window below a frame, searched level by level; 0 when none. A manager's client
// list names the clients at no cost per window; without one each window is asked for WM_STATE.
// The way down from the frame's child to the client is added to `way` (`*way_length` past
// window_chain_max when it does not fit).
Window x11_desktop::client_below(Window* children, unsigned count, Window* way, int* way_length) {
  const bool listed = read_client_list();
  auto is_client = [&](Window w) { return listed ? is_listed_client(w) : has_wm_state(w); };
  // Every window met and the index of the one it was found below (-1: a child of the frame).
  constexpr int room = 2 * client_search_windows;
  Window seen[room];
  int below[room];
  int begin = 0, end = 0;
  for (unsigned i = 0; i < count && end < client_search_windows; ++i) {
    seen[end] = children[i];
    below[end++] = -1;
  }
  int visited = 0;
  int found = -1;
  for (int depth = 0; depth < client_search_depth && end > begin && found < 0; ++depth) {
    for (int i = begin; i < end && found < 0; ++i) {
      if (++visited > client_search_windows || !usable()) break;
      if (is_client(seen[i])) found = i;
    }
    if (found >= 0 || visited > client_search_windows) break;
    int next = end;
    for (int i = begin; i < end && next - end < client_search_windows; ++i) {
      Window r, parent, *kids = nullptr;
      unsigned k = 0;
      if (XQueryTree(dpy_, seen[i], &r, &parent, &kids, &k)) {
        for (unsigned j = 0; j < k && next - end < client_search_windows && next < room; ++j) {
          seen[next] = kids[j];
          below[next++] = i;
        }
      }
      if (kids) XFree(kids);
    }
    begin = end;
    end = next;
  }
  if (found < 0 || !usable()) return 0;
  int steps[client_search_depth + 1];
  int n = 0;
  for (int i = found; i >= 0 && n < client_search_depth + 1; i = below[i]) steps[n++] = i;
  while (n > 0) {
    int i = steps[--n];
    if (*way_length < window_chain_max) {
      way[*way_length] = seen[i];
    }
    ++*way_length;
  }
  return seen[found];
}

// The top-level of `w`: the child of the root that holds it, or under a reparenting window
// manager the client window with WM_STATE in that frame. 0 when `w` is gone. `way` receives
// every window from `w` to it; `*way_length` is past window_chain_max when they do not fit.
Window x11_desktop::top_level(Window w, Window* way, int* way_length) {
  *way_length = 0;
  Window cur = w;
  Window* children = nullptr;
  unsigned count = 0;
  for (int depth = 0;; ++depth) {
    Window r, parent;
    if (children) XFree(children);
    children = nullptr;
    if (depth >= ancestor_walk_depth || !XQueryTree(dpy_, cur, &r, &parent, &children, &count) || !usable()) {
      if (children) XFree(children);
      return 0;
    }
    if (*way_length < window_chain_max) way[*way_length] = cur;
    ++*way_length;
    if (parent == root_ || parent == None) break;
    cur = parent;
  }
  if (cur == root_) {
    if (children) XFree(children);
    return 0;
  }
  Window found = cur;
  // A window with WM_STATE is the client itself (a manager's client list names it); a frame
  // holds its client below it; an override-redirect window has none and stands for itself.
  bool client = read_client_list() ? is_listed_client(cur) : has_wm_state(cur);
  if (!client) {
    Window below = client_below(children, count, way, way_length);
    if (below) found = below;
  }
  if (children) XFree(children);
  return usable() ? found : 0;
}

// `top` is still the top-level of the outer window `outer`: a child of the root itself, or held
// inside it.
bool x11_desktop::still_holds(Window outer, Window top) {
  Window cur = top;
  for (int depth = 0; depth < ancestor_walk_depth; ++depth) {
    Window r, parent, *kids = nullptr;
    unsigned k = 0;
    bool ok = XQueryTree(dpy_, cur, &r, &parent, &kids, &k);
    if (kids) XFree(kids);
    if (!ok || !usable()) return false;
    if (cur == outer) return parent == root_;
    if (parent == outer) return true;
    if (parent == root_ || parent == None) return false;
    cur = parent;
  }
  return false;
}

// Under a manager with a client list, the answer is kept per window until an event on the way
// to it says otherwise; otherwise the last one is confirmed by one query before its reuse.
window_t x11_desktop::get_ancestor_root(window_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!usable() || window == 0) return 0;
  Window w = static_cast<Window>(window);
  make_events_current();
  if (!usable()) return 0;
  if (window_entry* kept = kept_window(w)) return kept->top;
  // While the pointer stays over one window, one query confirms the answer found before.
  if (w == cached_outer_ && cached_top_ && still_holds(w, cached_top_)) return cached_top_;
  // Watched before it is asked about, so that a client that leaves or arrives in it from now on
  // is told; the rest of the way is watched once it is known.
  if (client_list_present_) XSelectInput(dpy_, w, StructureNotifyMask | SubstructureNotifyMask);
  const uint64_t events_before = window_events_;
  Window way[window_chain_max];
  int way_length = 0;
  Window top = top_level(w, way, &way_length);
  cached_outer_ = top ? w : None;
  cached_top_ = top;
  // Kept only where a client list decides the clients (WM_STATE is not watched), and when no
  // event came meanwhile that may have changed what was found.
  read_pending_events();
  if (top && usable() && client_list_known_ && client_list_present_ && window_events_ == events_before)
    keep_window(w, top, way, way_length);
  return top;
}

// The owner of a top-level found before is kept with it, until an event on its way says otherwise.
uint32_t x11_desktop::get_window_process_id(window_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!usable() || window == 0) return 0;
  Window w = static_cast<Window>(window);
  make_events_current();
  window_entry* kept = kept_top(w);
  if (kept && kept->pid_known) return kept->pid;
  uint32_t pid = 0;
  if (has_xres_) {
    // The server knows the pid of every local client, whether or not it sets _NET_WM_PID.
    XResClientIdSpec wanted;
    wanted.client = w;
    wanted.mask = XRES_CLIENT_ID_PID_MASK;
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(dpy_, 1, &wanted, &count, &ids) == Success && usable()) {
      for (long i = 0; i < count && pid == 0; ++i) {
        pid_t p = XResGetClientPid(&ids[i]);
        if (p > 0) pid = static_cast<uint32_t>(p);
      }
    }
    if (ids) XResClientIdsDestroy(count, ids);
  }
  if (pid == 0 && usable()) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        type == XA_CARDINAL && format == 32 && items == 1 && data) {
      pid = static_cast<uint32_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
  }
  if (!usable()) return pid;
  // Events that came with the replies may have let go of the entry meanwhile.
  read_pending_events();
  kept = kept_top(w);
  if (kept && pid != 0) {
    kept->pid = pid;
    kept->pid_known = true;
  }
  return pid;
}

uint32_t x11_desktop::process_image_path(uint32_t pid, char* path, uint32_t size) {
  return linux_process_image_path(pid, path, size);
}

// A window manager that keeps _NET_ACTIVE_WINDOW runs now: its check window names itself.
// The answer is kept until the root's properties that tell it change or the check window goes.
bool x11_desktop::manager_keeps_active_window() {
  if (manager_support_ < 0) {
    manager_support_ = read_manager_support() ? 1 : 0;
    if (!usable()) manager_support_ = -1;
    // A change that came with the replies is asked about again next time.
    read_pending_events();
  }
  return manager_support_ == 1;
}

bool x11_desktop::read_manager_support() {
  auto window_property = [&](Window w, Atom name, Window* out) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    bool ok = XGetWindowProperty(dpy_, w, name, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data) ==
                  Success &&
              type == XA_WINDOW && format == 32 && items == 1 && data;
    if (ok) *out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return ok;
  };
  Window check = None, self = None;
  manager_check_ = None;
  if (!window_property(root_, net_supporting_wm_check_, &check) || check == None) return false;
  // A manager that has gone leaves the root's property behind, but not its check window; its
  // going is told by the window's destruction, asked for before its property is read.
  XSelectInput(dpy_, check, StructureNotifyMask);
  manager_check_ = check;
  if (!window_property(check, net_supporting_wm_check_, &self) || self != check) return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after;
  unsigned char* data = nullptr;
  bool supported = false;
  if (XGetWindowProperty(dpy_, root_, net_supported_, 0, 4096, False, XA_ATOM, &type, &format, &items, &after,
                         &data) == Success &&
      type == XA_ATOM && format == 32 && data) {
    const unsigned long* atoms = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < items && !supported; ++i) supported = atoms[i] == net_active_window_;
  }
  if (data) XFree(data);
  return supported && usable();
}

// The root's _NET_ACTIVE_WINDOW, read when a change made it unknown.
Window x11_desktop::active_window() {
  if (active_known_) return active_;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after;
  unsigned char* data = nullptr;
  Window active = None;
  if (XGetWindowProperty(dpy_, root_, net_active_window_, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                         &data) == Success &&
      type == XA_WINDOW && format == 32 && items == 1 && data) {
    active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  if (!usable()) return 0;
  active_ = active;
  active_known_ = true;
  // A change that came with the reply makes it unknown again.
  read_pending_events();
  return active;
}

window_t x11_desktop::get_foreground_window() {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!usable()) return 0;
  make_events_current();
  if (manager_keeps_active_window()) {
    Window active = active_window();
    return usable() ? active : 0;
  }
  Window focus = None;
  int revert;
  XGetInputFocus(dpy_, &focus, &revert);
  if (!usable() || focus == None || focus == PointerRoot || focus == root_) return 0;
  return top_level(focus);
}

int32_t x11_desktop::set_foreground_window(window_t window) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!injecting() || window == 0) return 0;
  Window w = static_cast<Window>(window);
  make_events_current();
  if (manager_keeps_active_window()) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = net_active_window_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = net_active_source_pager;
    e.xclient.data.l[1] = CurrentTime;
    e.xclient.data.l[2] = 0;
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    // No manager: raise the window and give it the focus. A window that is not viewable
    // cannot take the focus; the error handler absorbs that BadMatch.
    XRaiseWindow(dpy_, w);
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
  }
  if (!usable()) return 0;
  injected();
  return 1;
}

}  // namespace platform::x11
