// platform/linux/x11/x11_outputs.cpp -- the monitors: RandR's layout as the primary monitor and
// the virtual screen, and the screen metrics in the desktop's coordinates.
#include "platform/linux/x11/x11_desktop.h"

#include <X11/extensions/Xrandr.h>

namespace platform::x11 {

// The primary monitor (else the first, else the root) and the union of all monitors.
void x11_desktop::refresh_monitors() {
  if (!usable()) return;
  Window r;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  XGetGeometry(dpy_, root_, &r, &x, &y, &w, &h, &border, &depth);
  rect root_rect{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
  root_size_ = root_rect;
  int count = 0;
  XRRMonitorInfo* monitors = randr_event_base_ >= 0 ? XRRGetMonitors(dpy_, root_, True, &count) : nullptr;
  if (!monitors || count <= 0) {
    primary_ = root_rect;
    virtual_ = root_rect;
  } else {
    int p = 0;
    for (int i = 0; i < count; ++i) {
      if (monitors[i].primary) {
        p = i;
        break;
      }
    }
    primary_ = {monitors[p].x, monitors[p].y, monitors[p].width, monitors[p].height};
    int32_t left = monitors[0].x, top = monitors[0].y;
    int32_t right = left + monitors[0].width, bottom = top + monitors[0].height;
    for (int i = 1; i < count; ++i) {
      if (monitors[i].x < left) left = monitors[i].x;
      if (monitors[i].y < top) top = monitors[i].y;
      if (monitors[i].x + monitors[i].width > right) right = monitors[i].x + monitors[i].width;
      if (monitors[i].y + monitors[i].height > bottom) bottom = monitors[i].y + monitors[i].height;
    }
    virtual_ = {left, top, right - left, bottom - top};
  }
  if (monitors) XRRFreeMonitors(monitors);
}

int32_t x11_desktop::get_system_metrics(int32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  ++calls_;
  if (!usable()) return 0;
  read_pending_events();
  switch (index) {
    case sm_cxscreen: return primary_.width;
    case sm_cyscreen: return primary_.height;
    case sm_xvirtualscreen: return virtual_.left - primary_.left;
    case sm_yvirtualscreen: return virtual_.top - primary_.top;
    case sm_cxvirtualscreen: return virtual_.width;
    case sm_cyvirtualscreen: return virtual_.height;
    default: return 0;
  }
}

}  // namespace platform::x11
