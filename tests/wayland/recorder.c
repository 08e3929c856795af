// tests/wayland/recorder.c -- a Wayland window that writes down the input it receives, for the
// end-to-end tests of the Wayland desktops.
//
//   recorder LOG APP_ID [WIDTH HEIGHT]
//
// Opens one xdg-shell toplevel (app_id and title APP_ID, WIDTH x HEIGHT unless the compositor
// sets a size) and appends one line per event to LOG, written through after each batch of events
// so that a test can follow it while the window runs:
//   ready PID W H             the first frame is on screen (its size)
//   size W H                  a frame of a new size is on screen (the first one's too)
//   seat pointer|keyboard     the seat offers that device now and the window listens to it
//   seat -pointer|-keyboard   the seat took it away
//   enter X Y / leave         the pointer entered the window (surface coordinates) or left it
//   motion X Y                pointer motion, surface coordinates
//   button CODE down|up       a button by its evdev code (0x110 left ... 0x114 extra)
//   axis vertical|horizontal VALUE source SOURCE discrete N mods MODS
//                             one axis of a pointer frame: its value, its source (wheel, finger,
//                             continuous, tilt or -) and its discrete steps (0 when none), with
//                             the modifiers held on the keyboard at the time (hex mask)
//   focus in|out              the window gained or lost the keyboard focus
//   key CODE down|up mods MODS
//                             a key by its evdev code, with the modifiers held before it
//   sym NAME HEX              after a press: its keysym's name and the UTF-8 it types, in hex
//                             ("-" for none), read with the keyboard's latest keymap
//   mods MODS                 the modifiers changed (hex mask of depressed, latched and locked)
// Coordinates print as integers when they are whole ("%g").
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "xdg-shell-client-protocol.h"

enum { default_width = 400, default_height = 300 };

static FILE* log_file;
static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct wl_seat* seat;
static struct xdg_wm_base* wm_base;
static struct wl_surface* surface;
static struct wl_pointer* pointer;
static struct wl_keyboard* keyboard;
static struct wl_buffer* buffer;
static int width, height, buffer_width, buffer_height;
static int ready, closed;
static uint32_t mods;
static struct xkb_context* xkb;
static struct xkb_keymap* keymap;
static struct xkb_state* key_state;

// What one pointer frame has said about each axis so far.
struct axis_state {
  int seen;
  double value;
  int discrete;
};
static struct axis_state axes[2];
static const char* frame_source = "-";

static void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void record(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(log_file, format, args);
  va_end(args);
  fputc('\n', log_file);
}

// A buffer of one colour at the window's size.
static struct wl_buffer* make_buffer(int w, int h) {
  int stride = w * 4;
  size_t size = (size_t)stride * h;
  int fd = memfd_create("recorder", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
    perror("recorder: memfd");
    exit(1);
  }
  uint32_t* pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) {
    perror("recorder: mmap");
    exit(1);
  }
  for (size_t i = 0; i < size / 4; ++i) pixels[i] = 0xff336699;
  munmap(pixels, size);
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)size);
  struct wl_buffer* b = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_ARGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  return b;
}

static void pointer_enter(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* s, wl_fixed_t x,
                          wl_fixed_t y) {
  (void)data, (void)p, (void)serial, (void)s;
  record("enter %g %g", wl_fixed_to_double(x), wl_fixed_to_double(y));
}
static void pointer_leave(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* s) {
  (void)data, (void)p, (void)serial, (void)s;
  record("leave");
}
static void pointer_motion(void* data, struct wl_pointer* p, uint32_t time, wl_fixed_t x, wl_fixed_t y) {
  (void)data, (void)p, (void)time;
  record("motion %g %g", wl_fixed_to_double(x), wl_fixed_to_double(y));
}
static void pointer_button(void* data, struct wl_pointer* p, uint32_t serial, uint32_t time, uint32_t button,
                           uint32_t state) {
  (void)data, (void)p, (void)serial, (void)time;
  record("button 0x%x %s", button, state == WL_POINTER_BUTTON_STATE_PRESSED ? "down" : "up");
}
static void pointer_axis(void* data, struct wl_pointer* p, uint32_t time, uint32_t axis, wl_fixed_t value) {
  (void)data, (void)p, (void)time;
  if (axis > 1) return;
  axes[axis].seen = 1;
  axes[axis].value += wl_fixed_to_double(value);
}
static void pointer_frame(void* data, struct wl_pointer* p) {
  (void)data, (void)p;
  static const char* const names[2] = {"vertical", "horizontal"};
  for (int a = 0; a < 2; ++a) {
    if (!axes[a].seen) continue;
    record("axis %s %g source %s discrete %d mods 0x%x", names[a], axes[a].value, frame_source, axes[a].discrete,
           mods);
  }
  memset(axes, 0, sizeof axes);
  frame_source = "-";
}
static void pointer_axis_source(void* data, struct wl_pointer* p, uint32_t source) {
  (void)data, (void)p;
  static const char* const names[] = {"wheel", "finger", "continuous", "tilt"};
  frame_source = source < 4 ? names[source] : "?";
}
static void pointer_axis_stop(void* data, struct wl_pointer* p, uint32_t time, uint32_t axis) {
  (void)data, (void)p, (void)time, (void)axis;
}
static void pointer_axis_discrete(void* data, struct wl_pointer* p, uint32_t axis, int32_t discrete) {
  (void)data, (void)p;
  if (axis > 1) return;
  axes[axis].seen = 1;
  axes[axis].discrete += discrete;
}

static const struct wl_pointer_listener pointer_listener = {
    pointer_enter,       pointer_leave,    pointer_motion,       pointer_button, pointer_axis,
    pointer_frame,       pointer_axis_source, pointer_axis_stop, pointer_axis_discrete,
};

// Each keymap replaces the last: the keys that follow it are read with it.
static void keyboard_keymap(void* data, struct wl_keyboard* k, uint32_t format, int32_t fd, uint32_t size) {
  (void)data, (void)k;
  char* text = format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 ? mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  if (text == MAP_FAILED) return;
  if (!xkb) xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  struct xkb_keymap* next =
      xkb ? xkb_keymap_new_from_buffer(xkb, text, strnlen(text, size), XKB_KEYMAP_FORMAT_TEXT_V1, 0) : NULL;
  munmap(text, size);
  if (!next) {
    record("keymap bad");
    return;
  }
  if (key_state) xkb_state_unref(key_state);
  if (keymap) xkb_keymap_unref(keymap);
  keymap = next;
  key_state = xkb_state_new(keymap);
  xkb_state_update_mask(key_state, mods, 0, 0, 0, 0, 0);
}
static void keyboard_enter(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s,
                           struct wl_array* keys) {
  (void)data, (void)k, (void)serial, (void)s, (void)keys;
  record("focus in");
}
static void keyboard_leave(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s) {
  (void)data, (void)k, (void)serial, (void)s;
  record("focus out");
}
static void keyboard_key(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t time, uint32_t key,
                         uint32_t state) {
  (void)data, (void)k, (void)serial, (void)time;
  record("key %u %s mods 0x%x", key, state == WL_KEYBOARD_KEY_STATE_PRESSED ? "down" : "up", mods);
  if (state != WL_KEYBOARD_KEY_STATE_PRESSED || !key_state) return;
  // What the press types: its keysym's name and its text in hex ("-" for none).
  char name[64], text[64], hex[sizeof text * 2 + 1];
  xkb_keysym_t sym = xkb_state_key_get_one_sym(key_state, key + 8);
  if (xkb_keysym_get_name(sym, name, sizeof name) < 0) snprintf(name, sizeof name, "0x%x", sym);
  int n = xkb_state_key_get_utf8(key_state, key + 8, text, sizeof text);
  for (int i = 0; i < n && i < (int)sizeof text - 1; ++i) snprintf(hex + 2 * i, 3, "%02x", (unsigned char)text[i]);
  record("sym %s %s", name, n > 0 ? hex : "-");
}
static void keyboard_modifiers(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t depressed,
                               uint32_t latched, uint32_t locked, uint32_t group) {
  (void)data, (void)k, (void)serial, (void)group;
  uint32_t now = depressed | latched | locked;
  if (key_state) xkb_state_update_mask(key_state, depressed, latched, locked, 0, 0, group);
  if (now == mods) return;
  mods = now;
  record("mods 0x%x", mods);
}
static void keyboard_repeat_info(void* data, struct wl_keyboard* k, int32_t rate, int32_t delay) {
  (void)data, (void)k, (void)rate, (void)delay;
}

static const struct wl_keyboard_listener keyboard_listener = {
    keyboard_keymap, keyboard_enter, keyboard_leave, keyboard_key, keyboard_modifiers, keyboard_repeat_info,
};

// The seat's devices come and go with the compositor's injectors: follow them.
static void seat_capabilities(void* data, struct wl_seat* s, uint32_t caps) {
  (void)data;
  int has_pointer = (caps & WL_SEAT_CAPABILITY_POINTER) != 0;
  int has_keyboard = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  if (has_pointer && !pointer) {
    pointer = wl_seat_get_pointer(s);
    wl_pointer_add_listener(pointer, &pointer_listener, NULL);
    record("seat pointer");
  } else if (!has_pointer && pointer) {
    wl_pointer_release(pointer);
    pointer = NULL;
    record("seat -pointer");
  }
  if (has_keyboard && !keyboard) {
    keyboard = wl_seat_get_keyboard(s);
    wl_keyboard_add_listener(keyboard, &keyboard_listener, NULL);
    record("seat keyboard");
  } else if (!has_keyboard && keyboard) {
    wl_keyboard_release(keyboard);
    keyboard = NULL;
    mods = 0;
    record("seat -keyboard");
  }
}
static void seat_name(void* data, struct wl_seat* s, const char* name) { (void)data, (void)s, (void)name; }
static const struct wl_seat_listener seat_listener = {seat_capabilities, seat_name};

static void wm_base_ping(void* data, struct xdg_wm_base* base, uint32_t serial) {
  (void)data;
  xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_base_listener = {wm_base_ping};

static void registry_global(void* data, struct wl_registry* r, uint32_t name, const char* interface,
                            uint32_t version) {
  (void)data;
  if (strcmp(interface, wl_compositor_interface.name) == 0) {
    compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
  } else if (strcmp(interface, wl_shm_interface.name) == 0) {
    shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
  } else if (strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
    // Version 5 brings the pointer's frames, axis sources and discrete steps.
    seat = wl_registry_bind(r, name, &wl_seat_interface, version < 7 ? version : 7);
    wl_seat_add_listener(seat, &seat_listener, NULL);
  } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
    wm_base = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
    xdg_wm_base_add_listener(wm_base, &wm_base_listener, NULL);
  }
}
static void registry_global_remove(void* data, struct wl_registry* r, uint32_t name) {
  (void)data, (void)r, (void)name;
}
static const struct wl_registry_listener registry_listener = {registry_global, registry_global_remove};

static void surface_configure(void* data, struct xdg_surface* xs, uint32_t serial) {
  (void)data;
  xdg_surface_ack_configure(xs, serial);
  int resized = 0;
  if (!buffer || buffer_width != width || buffer_height != height) {
    if (buffer) wl_buffer_destroy(buffer);
    buffer = make_buffer(width, height);
    buffer_width = width;
    buffer_height = height;
    resized = 1;
  }
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_damage(surface, 0, 0, width, height);
  wl_surface_commit(surface);
  if (!ready) {
    ready = 1;
    record("ready %d %d %d", (int)getpid(), width, height);
  }
  if (resized) record("size %d %d", width, height);
}
static const struct xdg_surface_listener surface_listener = {surface_configure};

static int requested_width = default_width, requested_height = default_height;

static void toplevel_configure(void* data, struct xdg_toplevel* t, int32_t w, int32_t h, struct wl_array* states) {
  (void)data, (void)t, (void)states;
  width = w > 0 ? w : requested_width;
  height = h > 0 ? h : requested_height;
}
static void toplevel_close(void* data, struct xdg_toplevel* t) {
  (void)data, (void)t;
  closed = 1;
}
static const struct xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close};

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    fprintf(stderr, "usage: recorder LOG APP_ID [WIDTH HEIGHT]\n");
    return 2;
  }
  log_file = fopen(argv[1], "a");
  if (!log_file) {
    perror(argv[1]);
    return 1;
  }
  if (argc == 5) {
    requested_width = atoi(argv[3]);
    requested_height = atoi(argv[4]);
    if (requested_width <= 0 || requested_height <= 0 || requested_width > 8192 || requested_height > 8192) {
      fprintf(stderr, "recorder: bad size\n");
      return 2;
    }
  }
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "recorder: cannot connect to the Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!compositor || !shm || !seat || !wm_base) {
    fprintf(stderr, "recorder: the compositor lacks a needed global\n");
    return 1;
  }
  surface = wl_compositor_create_surface(compositor);
  struct xdg_surface* xs = xdg_wm_base_get_xdg_surface(wm_base, surface);
  xdg_surface_add_listener(xs, &surface_listener, NULL);
  struct xdg_toplevel* toplevel = xdg_surface_get_toplevel(xs);
  xdg_toplevel_add_listener(toplevel, &toplevel_listener, NULL);
  xdg_toplevel_set_app_id(toplevel, argv[2]);
  xdg_toplevel_set_title(toplevel, argv[2]);
  wl_surface_commit(surface);
  // The log is written through after each batch of events: a line at a time was too slow for a
  // burst of motion, and sway drops a client that does not keep up.
  while (!closed && wl_display_dispatch(display) != -1) fflush(log_file);
  fflush(log_file);
  wl_display_disconnect(display);
  return 0;
}
