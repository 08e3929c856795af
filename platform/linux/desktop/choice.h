// platform/linux/desktop/choice.h -- the Linux desktops the server can drive, and the choice
// among them at start.
//
// Each backend (X11, and the Wayland compositors' own ways in) gives one `desktop_candidate`.
// The choice runs once, in desktop_open: a backend forced by $Q_VELLORO_DESKTOP (its `name`),
// else in a Wayland session ($WAYLAND_DISPLAY set) the Wayland backends in turn, the first whose
// open succeeds, else X11 on $DISPLAY. Nothing above platform/ learns which one runs.
#pragma once

#include "platform/desktop.h"

namespace platform {

struct desktop_candidate {
  const char* name;   // how $Q_VELLORO_DESKTOP names it: "x11", "wlroots", ...
  bool wayland;       // tried in a Wayland session
  // The backend's object: never null, never destroyed (reader threads may call in at exit).
  desktop_backend* (*instance)();
  // Null when it drives input now; else why not (static text). Called at most once.
  const char* (*open)();
  // release_desktop_input for this backend.
  void (*release)();
  // What drives the input, for the start-up line ("x11 (XTest)"); valid once open succeeded.
  const char* (*label)();
};

// The candidates in the order they are tried; the last is X11.
const desktop_candidate* const* desktop_candidates(int* count);

// The environment variable that forces a backend by name.
constexpr const char* desktop_force_variable = "Q_VELLORO_DESKTOP";

}  // namespace platform
