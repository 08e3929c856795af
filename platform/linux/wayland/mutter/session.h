// platform/linux/wayland/mutter/session.h -- a RemoteDesktop session of mutter, with a ScreenCast
// stream per monitor for absolute motion.
//
// The session lives as long as the bus connection that created it.
#pragma once

#include <systemd/sd-bus.h>

#include "platform/linux/wayland/mutter/bus.h"
#include "platform/linux/wayland/mutter/monitors.h"

namespace platform::mutter {

struct session {
  char path[path_size];                       // the RemoteDesktop session
  char streams[wayland::max_outputs][path_size];  // per monitor of the layout; empty: none
  bool absolute;                              // every monitor has its stream
};

// Creates and starts a session on `bus` for the monitors of `l`. Absolute motion needs mutter's
// screen cast, which needs PipeWire; without it the session is started for relative motion
// only (`absolute` false). 0, or negative errno with the reason in `why`.
int start_session(sd_bus* bus, const layout& l, session* out, char* why, size_t why_size);

}  // namespace platform::mutter
