// platform/linux/wayland/mutter/monitors.cpp -- the layout from DisplayConfig.GetCurrentState.
//
// Its answer: (u serial, a((ssss) a(siiddada{sv}) a{sv}) monitors,
// a(iiduba(ssss)a{sv}) logical_monitors, a{sv} properties). A logical monitor's size is the
// current mode of its first monitor, divided by its scale when the layout is in logical pixels
// and turned with its transform.
#include "platform/linux/wayland/mutter/monitors.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace platform::mutter {
namespace {

// Layout modes of the "layout-mode" property.
constexpr uint32_t layout_mode_logical = 1;
// Transforms that turn the monitor a quarter (90 and 270, plain and flipped).
bool turns_quarter(uint32_t transform) { return transform % 2 == 1; }

struct mode_size {
  char connector[path_size];
  int32_t width;
  int32_t height;
};

// Reads a{sv} and sets *value from the entry named `key` of type `type` ("b" or "u").
int read_dict_entry(sd_bus_message* m, const char* key, char type, void* value) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read(m, "s", &name);
    if (r < 0) return r;
    const char* contents = nullptr;
    char t = 0;
    r = sd_bus_message_peek_type(m, &t, &contents);
    if (r < 0) return r;
    char want[2] = {type, 0};
    if (std::strcmp(name, key) == 0 && contents && std::strcmp(contents, want) == 0) {
      if ((r = sd_bus_message_enter_container(m, 'v', want)) < 0) return r;
      if ((r = sd_bus_message_read_basic(m, type, value)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// One entry of the monitors array: its connector and the size of its current mode.
int read_monitor(sd_bus_message* m, mode_size* out) {
  const char* connector = nullptr;
  const char *vendor, *product, *serial;
  int r = sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial);
  if (r < 0) return r;
  std::snprintf(out->connector, sizeof out->connector, "%s", connector);
  out->width = out->height = 0;
  if ((r = sd_bus_message_enter_container(m, 'a', "(siiddada{sv})")) < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "siiddada{sv}")) > 0) {
    const char* id;
    int32_t w, h;
    double refresh, preferred;
    if ((r = sd_bus_message_read(m, "siidd", &id, &w, &h, &refresh, &preferred)) < 0) return r;
    if ((r = sd_bus_message_skip(m, "ad")) < 0) return r;
    int current = 0;
    if ((r = read_dict_entry(m, "is-current", 'b', &current)) < 0) return r;
    if (current) {
      out->width = w;
      out->height = h;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return sd_bus_message_skip(m, "a{sv}");
}

}  // namespace

int read_layout(sd_bus* bus, layout* out, char* why, size_t why_size) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, display_config_name, display_config_path, display_config_name, "GetCurrentState",
                             &e, &reply, "");
  if (r < 0) {
    std::snprintf(why, why_size, "no monitor layout (%.80s)", sd_bus_error_is_set(&e) ? e.message : std::strerror(-r));
    sd_bus_error_free(&e);
    return r;
  }
  sd_bus_error_free(&e);
  r = parse_layout(reply, out, why, why_size);
  sd_bus_message_unref(reply);
  return r;
}

int parse_layout(sd_bus_message* reply, layout* out, char* why, size_t why_size) {
  out->outputs.count = 0;
  int r = 0;
  mode_size modes[wayland::max_outputs];
  int mode_count = 0;
  uint32_t serial = 0;
  r = sd_bus_message_read(reply, "u", &serial);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "((ssss)a(siiddada{sv})a{sv})");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'r', "(ssss)a(siiddada{sv})a{sv}")) > 0) {
    mode_size scratch;
    r = read_monitor(reply, mode_count < wayland::max_outputs ? &modes[mode_count] : &scratch);
    if (r >= 0 && mode_count < wayland::max_outputs) ++mode_count;
    if (r >= 0) r = sd_bus_message_exit_container(reply);
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply);
  struct logical {
    int32_t x, y;
    double scale;
    uint32_t transform;
    int primary;
    char connector[path_size];
  } logicals[wayland::max_outputs];
  int logical_count = 0;
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(iiduba(ssss)a{sv})");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'r', "iiduba(ssss)a{sv}")) > 0) {
    logical l{};
    r = sd_bus_message_read(reply, "iidub", &l.x, &l.y, &l.scale, &l.transform, &l.primary);
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(ssss)");
    const char *connector, *vendor, *product, *serial_text;
    bool first = true;
    while (r >= 0 && (r = sd_bus_message_read(reply, "(ssss)", &connector, &vendor, &product, &serial_text)) > 0) {
      if (first) std::snprintf(l.connector, sizeof l.connector, "%s", connector);
      first = false;
    }
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    if (r >= 0) r = sd_bus_message_skip(reply, "a{sv}");
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    if (r >= 0 && !first && logical_count < wayland::max_outputs) logicals[logical_count++] = l;
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply);
  uint32_t layout_mode = layout_mode_logical;
  if (r >= 0) r = read_dict_entry(reply, "layout-mode", 'u', &layout_mode);
  if (r < 0) {
    std::snprintf(why, why_size, "cannot read the monitor layout (%.60s)", std::strerror(-r));
    return r;
  }
  out->outputs.count = 0;
  // The primary first: the Wayland backends' layout takes its first output for the primary.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < logical_count; ++i) {
      const logical& l = logicals[i];
      if ((pass == 0) != (l.primary != 0)) continue;
      const mode_size* mode = nullptr;
      for (int k = 0; k < mode_count; ++k) {
        if (std::strcmp(modes[k].connector, l.connector) == 0) mode = &modes[k];
      }
      if (!mode || mode->width <= 0 || mode->height <= 0) continue;
      double w = mode->width, h = mode->height;
      if (layout_mode == layout_mode_logical && l.scale > 0) {
        w /= l.scale;
        h /= l.scale;
      }
      if (turns_quarter(l.transform)) std::swap(w, h);
      int n = out->outputs.count++;
      out->outputs.outputs[n] = {l.x, l.y, static_cast<int32_t>(std::lround(w)), static_cast<int32_t>(std::lround(h))};
      std::memcpy(out->connectors[n], l.connector, path_size);
    }
  }
  if (out->outputs.count == 0) {
    std::snprintf(why, why_size, "mutter shows no monitor");
    return -ENODEV;
  }
  return 0;
}

int output_at(const wayland::output_layout& l, point p) {
  for (int i = 0; i < l.count; ++i) {
    const wayland::box& o = l.outputs[i];
    if (p.x >= o.left && p.y >= o.top && p.x < int64_t{o.left} + o.width && p.y < int64_t{o.top} + o.height) return i;
  }
  return -1;
}

}  // namespace platform::mutter
