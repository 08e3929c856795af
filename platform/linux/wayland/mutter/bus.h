// platform/linux/wayland/mutter/bus.h -- the session bus connection the GNOME backend speaks
// through (sd-bus), and the few call shapes it needs.
//
// Not thread-safe: the backend holds its lock around every use.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>

namespace platform::mutter {

constexpr const char* remote_desktop_name = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* remote_desktop_path = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* remote_desktop_session_interface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* screen_cast_name = "org.gnome.Mutter.ScreenCast";
constexpr const char* screen_cast_path = "/org/gnome/Mutter/ScreenCast";
constexpr const char* screen_cast_session_interface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* display_config_name = "org.gnome.Mutter.DisplayConfig";
constexpr const char* display_config_path = "/org/gnome/Mutter/DisplayConfig";

// Room for an object path or a connector name that mutter hands out.
constexpr size_t path_size = 128;

// Opens the user's session bus. Null when there is none; `why` then holds the reason.
sd_bus* open_session_bus(char* why, size_t why_size);

// 1 when `name` has an owner on the bus, 0 when not, negative errno when the bus did not answer.
int name_has_owner(sd_bus* bus, const char* name);

// Calls a method that answers with one object path, copied into `path` (path_size bytes).
// `types` and the arguments after it are those of sd_bus_message_append. 0 or negative errno;
// `why` holds the bus's own message on failure.
int call_for_path(sd_bus* bus, const char* destination, const char* object, const char* interface,
                  const char* member, char* path, char* why, size_t why_size, const char* types, ...);

// Calls a method without arguments and waits for its answer. 0 or negative errno.
int call_void(sd_bus* bus, const char* destination, const char* object, const char* interface,
              const char* member, char* why, size_t why_size);

// Sends a call that wants no answer (input notifications: one round trip each would cost more
// than the input). 0 or negative errno.
int send_oneway(sd_bus* bus, const char* destination, const char* object, const char* interface,
                const char* member, const char* types, ...);

// Writes out what was sent and takes in (and drops) whatever the bus sent us meanwhile.
// 0, or negative errno when the connection is gone or the peer has read nothing for a long while
// (-ETIMEDOUT): then the connection is not to be used again.
int flush(sd_bus* bus);

}  // namespace platform::mutter
