// platform/linux/wayland/wlroots/session.cpp -- connecting, the registry, the two virtual devices,
// and reading the compositor's events without blocking.
#include "platform/linux/wayland/wlroots/session.h"

#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/linux/wayland/typing_keymap.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace platform::wlroots {
namespace {

void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  static_cast<session*>(data)->on_global(registry, name, interface, version);
}
void registry_global_remove(void* data, wl_registry*, uint32_t name) {
  static_cast<session*>(data)->on_global_remove(name);
}
const wl_registry_listener registry_listener = {registry_global, registry_global_remove};

uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

// How long a flush waits at most for a compositor that does not read; past it the connection is
// given up (a frozen compositor), and synthetic input with it.
constexpr std::chrono::milliseconds flush_wait_max{2000};

}  // namespace

void session::on_global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat_) {
    seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    pointer_manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    keyboard_manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    // Version 2 still ends each change with its own done event; the layout is rebuilt on every
    // event anyway.
    xdg_outputs_ = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, smaller(version, 2)));
    for (int i = 0; i < output_count_; ++i) watch_output(&outputs_[i]);
  } else if (std::strcmp(interface, wl_output_interface.name) == 0 && output_count_ < wayland::max_outputs) {
    announced_output& o = outputs_[output_count_++];
    o = announced_output{};
    o.name = name;
    o.output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    watch_output(&o);
    output_added_ = true;
  }
}

void session::on_global_remove(uint32_t name) {
  for (int i = 0; i < output_count_; ++i) {
    if (outputs_[i].name != name) continue;
    if (outputs_[i].xdg) zxdg_output_v1_destroy(outputs_[i].xdg);
    if (outputs_[i].output) wl_output_destroy(outputs_[i].output);
    for (int j = i + 1; j < output_count_; ++j) outputs_[j - 1] = outputs_[j];
    --output_count_;
    rebuild_layout();
    return;
  }
}

const char* session::open(char* reason, size_t size) {
  display_ = wl_display_connect(nullptr);
  if (!display_) {
    std::snprintf(reason, size, "cannot connect to the Wayland display \"%.100s\"", std::getenv("WAYLAND_DISPLAY"));
    return reason;
  }
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &registry_listener, this);
  // The globals, then the outputs' first descriptions.
  if (wl_display_roundtrip(display_) < 0 || wl_display_roundtrip(display_) < 0) {
    std::snprintf(reason, size, "the Wayland display does not answer");
    close_all();
    return reason;
  }
  // wlroots' own protocols first: their absence says most about the compositor.
  const char* missing = !pointer_manager_    ? "zwlr_virtual_pointer_manager_v1"
                        : !keyboard_manager_ ? "zwp_virtual_keyboard_manager_v1"
                        : !xdg_outputs_      ? "zxdg_output_manager_v1"
                        : !seat_             ? "wl_seat"
                                             : nullptr;
  if (missing) {
    std::snprintf(reason, size, "the compositor offers no %s", missing);
    close_all();
    return reason;
  }
  pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager_, seat_);
  keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager_, seat_);
  const uint32_t no_characters[wayland::character_slot_count] = {};
  if (set_keymap(no_characters) != 0) {
    std::snprintf(reason, size, "cannot compile a keymap (xkbcommon)");
    close_all();
    return reason;
  }
  if (wl_display_roundtrip(display_) < 0) {
    // A compositor that refuses virtual devices to this client ends the connection here.
    std::snprintf(reason, size, "the compositor refused the virtual pointer or keyboard");
    close_all();
    return reason;
  }
  if (layout_.count == 0) {
    std::snprintf(reason, size, "the compositor shows no output");
    close_all();
    return reason;
  }
  return nullptr;
}

void session::close_all() {
  if (display_) wl_display_disconnect(display_);
  display_ = nullptr;
  registry_ = nullptr;
  seat_ = nullptr;
  xdg_outputs_ = nullptr;
  pointer_manager_ = nullptr;
  keyboard_manager_ = nullptr;
  pointer_ = nullptr;
  keyboard_ = nullptr;
  output_count_ = 0;
  layout_ = {};
  if (keymap_.fd >= 0) close(keymap_.fd);
  keymap_.fd = -1;
}

bool session::alive() const { return display_ && !failed_ && wl_display_get_error(display_) == 0; }

void session::read_events() {
  if (!alive()) return;
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) {
      failed_ = true;
      return;
    }
  }
  (void)wl_display_flush(display_);
  pollfd pfd{wl_display_get_fd(display_), POLLIN, 0};
  if (poll(&pfd, 1, 0) > 0) {
    if (wl_display_read_events(display_) < 0) failed_ = true;
  } else {
    wl_display_cancel_read(display_);
  }
  if (!failed_ && wl_display_dispatch_pending(display_) < 0) failed_ = true;
  // A new output is placed only by the events its description request brings: fetched now, so
  // that the next motion already spans it.
  if (output_added_) {
    output_added_ = false;
    roundtrip();
  }
}

void session::roundtrip() {
  if (alive() && wl_display_roundtrip(display_) < 0) failed_ = true;
}

// libwayland ends the connection when a request finds its buffer full, so every call leaves it
// empty: while the socket is full, this waits for the compositor to read (bounded), taking in
// its events meanwhile.
void session::flush() {
  auto deadline = std::chrono::steady_clock::now() + flush_wait_max;
  while (alive()) {
    if (wl_display_flush(display_) >= 0) return;
    if (errno != EAGAIN) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{wl_display_get_fd(display_), POLLOUT, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    read_events();
  }
  failed_ = true;
}

int session::set_keymap(const uint32_t* slots) {
  if (!display_ || !keyboard_) return -1;
  wayland::keymap_file file;
  if (wayland::make_typing_keymap(slots, &file) != 0) return -1;
  zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, file.fd, file.size);
  // The request carries a duplicate of the descriptor: ours is done with.
  close(file.fd);
  file.fd = -1;
  keymap_ = file;
  return 0;
}

uint32_t session::now_ms() const {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u);
}

}  // namespace platform::wlroots
