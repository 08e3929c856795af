// platform/linux/wayland/mutter/session.cpp -- creating and starting the RemoteDesktop session.
#include "platform/linux/wayland/mutter/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::mutter {
namespace {

constexpr const char* screen_cast_interface = "org.gnome.Mutter.ScreenCast";
constexpr const char* remote_desktop_interface = "org.gnome.Mutter.RemoteDesktop";

int create(sd_bus* bus, session* out, char* why, size_t why_size) {
  std::memset(out, 0, sizeof *out);
  return call_for_path(bus, remote_desktop_name, remote_desktop_path, remote_desktop_interface, "CreateSession",
                       out->path, why, why_size, "");
}

// A ScreenCast session tied to the RemoteDesktop one, recording every monitor. False when any
// step fails; the streams recorded so far stay, unused.
bool record_monitors(sd_bus* bus, const layout& l, session* out) {
  char* id = nullptr;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_get_property_string(bus, remote_desktop_name, out->path, remote_desktop_session_interface,
                                     "SessionId", &e, &id);
  sd_bus_error_free(&e);
  if (r < 0) return false;
  char cast[path_size];
  char why[160];
  r = call_for_path(bus, screen_cast_name, screen_cast_path, screen_cast_interface, "CreateSession", cast, why,
                    sizeof why, "a{sv}", 1, "remote-desktop-session-id", "s", id);
  std::free(id);
  if (r < 0) return false;
  for (int i = 0; i < l.outputs.count; ++i) {
    r = call_for_path(bus, screen_cast_name, cast, screen_cast_session_interface, "RecordMonitor", out->streams[i],
                      why, sizeof why, "sa{sv}", l.connectors[i], 0);
    if (r < 0) return false;
  }
  return true;
}

int start(sd_bus* bus, const session& s, char* why, size_t why_size) {
  return call_void(bus, remote_desktop_name, s.path, remote_desktop_session_interface, "Start", why, why_size);
}

}  // namespace

int start_session(sd_bus* bus, const layout& l, session* out, char* why, size_t why_size) {
  int r = create(bus, out, why, why_size);
  if (r < 0) return r;
  if (record_monitors(bus, l, out)) {
    r = start(bus, *out, why, why_size);
    if (r >= 0) {
      out->absolute = true;
      return 0;
    }
  }
  // The screen cast cannot start (no PipeWire): a session of its own, without it. Stopping the
  // first one ends its screen cast too.
  call_void(bus, remote_desktop_name, out->path, remote_desktop_session_interface, "Stop", nullptr, 0);
  r = create(bus, out, why, why_size);
  if (r < 0) return r;
  r = start(bus, *out, why, why_size);
  if (r < 0) return r;
  out->absolute = false;
  return 0;
}

}  // namespace platform::mutter
