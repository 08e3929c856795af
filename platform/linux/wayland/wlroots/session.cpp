// platform/linux/wayland/wlroots/session.cpp -- connecting, the registry, the two virtual devices,
// and reading the compositor's events without blocking.
#include "platform/linux/wayland/wlroots/session.h"

#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/linux/wayland/typing_keymap.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace platform::wlroots {
namespace {

void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  static_cast<session*>(data)->on_global(registry, name, interface, version);
}
void registry_global_remove(void* data, wl_registry*, uint32_t name) {
  static_cast<session*>(data)->on_global_remove(name);
}
const wl_registry_listener registry_listener = {registry_global, registry_global_remove};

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
  } else {
    (void)on_output_global(registry, name, interface, version);
  }
}

void session::on_global_remove(uint32_t name) { on_output_remove(name); }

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
                        : !has_output_places() ? "zxdg_output_manager_v1"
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
  if (layout().count == 0) {
    std::snprintf(reason, size, "the compositor shows no output");
    close_all();
    return reason;
  }
  return nullptr;
}

void session::close_all() {
  disconnect();
  registry_ = nullptr;
  seat_ = nullptr;
  pointer_manager_ = nullptr;
  keyboard_manager_ = nullptr;
  pointer_ = nullptr;
  keyboard_ = nullptr;
  if (keymap_.fd >= 0) close(keymap_.fd);
  keymap_.fd = -1;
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
