// platform/linux/x11/x11_window_cache.cpp -- what the X11 desktop keeps of windows between calls:
// each window's top-level and owner, the manager's client list, its support of
// _NET_ACTIVE_WINDOW and the active window, each until an event says it changed.
#include "platform/linux/x11/x11_desktop.h"

#include <X11/Xatom.h>

namespace platform::x11 {

// A round trip of no other use, unless a pointer query was made just before, then the events
// it brought in.
void x11_desktop::make_events_current() {
  if (!events_current()) XSync(dpy_, False);
  read_pending_events();
}

// Forgets what an event says may have changed. Called for every event read.
void x11_desktop::note_window_event(const XEvent& e) {
  switch (e.type) {
    case DestroyNotify:
      ++window_events_;
      forget_window(e.xdestroywindow.window);
      if (e.xdestroywindow.window == manager_check_) manager_support_ = -1;
      break;
    case ReparentNotify:
      // The window itself, the window it went into and the one that told (its old parent).
      ++window_events_;
      forget_window(e.xreparent.window);
      forget_window(e.xreparent.parent);
      forget_window(e.xreparent.event);
      break;
    case PropertyNotify:
      if (e.xproperty.window != root_) break;
      if (e.xproperty.atom == net_client_list_) {
        // Which windows are clients decides every top-level found.
        ++window_events_;
        client_list_known_ = false;
        forget_windows();
      } else if (e.xproperty.atom == net_active_window_) {
        active_known_ = false;
      } else if (e.xproperty.atom == net_supporting_wm_check_ || e.xproperty.atom == net_supported_) {
        manager_support_ = -1;
      }
      break;
    default:
      break;
  }
}

window_entry* x11_desktop::kept_window(Window w) {
  for (window_entry& e : windows_) {
    if (e.window != None && e.window == w) {
      e.used = ++window_uses_;
      return &e;
    }
  }
  return nullptr;
}

window_entry* x11_desktop::kept_top(Window top) {
  for (window_entry& e : windows_) {
    if (e.window != None && e.top == top) return &e;
  }
  return nullptr;
}

// Keeps `top` as the top-level of `w`, found on the way `chain`, and asks the X server to tell
// when a window on it goes, moves to another parent or takes in another: structure events on
// each, substructure ones too, so that a client that leaves its frame or arrives in it is seen.
void x11_desktop::keep_window(Window w, Window top, const Window* chain, int chain_length) {
  if (chain_length > window_chain_max || top == None) return;
  window_entry* slot = &windows_[0];
  for (window_entry& e : windows_) {
    if (e.window == None) {
      slot = &e;
      break;
    }
    if (e.used < slot->used) slot = &e;
  }
  *slot = window_entry{};
  slot->window = w;
  slot->top = top;
  for (int i = 0; i < chain_length; ++i) {
    slot->chain[i] = chain[i];
    // What happens inside the top-level itself changes nothing here.
    XSelectInput(dpy_, chain[i], chain[i] == top ? StructureNotifyMask : StructureNotifyMask | SubstructureNotifyMask);
  }
  slot->chain_length = chain_length;
  slot->used = ++window_uses_;
}

void x11_desktop::forget_window(Window w) {
  if (w == None) return;
  if (w == cached_outer_ || w == cached_top_) cached_outer_ = cached_top_ = None;
  for (window_entry& e : windows_) {
    if (e.window == None) continue;
    bool on_the_way = e.window == w || e.top == w;
    for (int i = 0; i < e.chain_length && !on_the_way; ++i) on_the_way = e.chain[i] == w;
    if (on_the_way) e = window_entry{};
  }
}

void x11_desktop::forget_windows() {
  for (window_entry& e : windows_) e = window_entry{};
  cached_outer_ = cached_top_ = None;
}

// The manager's client list, read when a change made it unknown. False when there is none.
bool x11_desktop::read_client_list() {
  if (client_list_known_) return client_list_present_;
  Atom type = None;
  int format = 0;
  unsigned long listed = 0, after;
  unsigned char* data = nullptr;
  client_list_present_ = false;
  client_count_ = 0;
  if (XGetWindowProperty(dpy_, root_, net_client_list_, 0, client_list_max, False, XA_WINDOW, &type, &format,
                         &listed, &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && data) {
    const unsigned long* clients = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < listed && client_count_ < client_list_max; ++i) client_list_[client_count_++] = clients[i];
    client_list_present_ = true;
  }
  if (data) XFree(data);
  // Events read with the reply may have made it stale again at once: then it is asked next time.
  client_list_known_ = usable();
  read_pending_events();
  return client_list_present_;
}

bool x11_desktop::is_listed_client(Window w) const {
  for (long i = 0; i < client_count_; ++i) {
    if (client_list_[i] == w) return true;
  }
  return false;
}

}  // namespace platform::x11
