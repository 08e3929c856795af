// platform/linux/wayland/kwin/connection.cpp -- connecting, the registry, authenticating for the
// fake input, and reading KWin's events without blocking.
#include "platform/linux/wayland/kwin/connection.h"

#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake-input-client-protocol.h"

namespace platform::kwin {
namespace {

void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  static_cast<connection*>(data)->on_global(registry, name, interface, version);
}
void registry_global_remove(void* data, wl_registry*, uint32_t name) {
  static_cast<connection*>(data)->on_global_remove(name);
}
const wl_registry_listener registry_listener = {registry_global, registry_global_remove};

// pointer_motion_absolute came with version 3, keyboard_key with 4.
constexpr uint32_t fake_input_version_min = 4;
// Globals only KWin offers: the compositor is KWin even when it hides its fake input.
constexpr const char* kwin_prefix = "org_kde_kwin_";

}  // namespace

void connection::on_global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
    kwin_seen_ = true;
    if (version >= fake_input_version_min && !fake_input_) {
      fake_input_ = static_cast<org_kde_kwin_fake_input*>(
          wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, fake_input_version_min));
    }
  } else if (std::strncmp(interface, kwin_prefix, std::strlen(kwin_prefix)) == 0) {
    kwin_seen_ = true;
  } else {
    (void)on_output_global(registry, name, interface, version);
  }
}

void connection::on_global_remove(uint32_t name) { on_output_remove(name); }

open_result connection::open(char* reason, size_t size) {
  display_ = wl_display_connect(nullptr);
  if (!display_) {
    std::snprintf(reason, size, "cannot connect to the Wayland display \"%.100s\"", std::getenv("WAYLAND_DISPLAY"));
    return open_result::no_display;
  }
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &registry_listener, this);
  // The globals, then the outputs' first descriptions.
  if (wl_display_roundtrip(display_) < 0 || wl_display_roundtrip(display_) < 0) {
    std::snprintf(reason, size, "the Wayland display does not answer");
    close_all();
    return open_result::failed;
  }
  if (!kwin_seen_) {
    std::snprintf(reason, size, "the compositor is not KWin");
    close_all();
    return open_result::not_kwin;
  }
  if (!fake_input_) {
    std::snprintf(reason, size, "KWin offers no org_kde_kwin_fake_input to this program (it needs the desktop entry, "
                  "see the README)");
    close_all();
    return open_result::no_fake_input;
  }
  if (!has_output_places() || layout().count == 0) {
    std::snprintf(reason, size, "KWin shows no output");
    close_all();
    return open_result::failed;
  }
  org_kde_kwin_fake_input_authenticate(fake_input_, "q_velloro", "remote touchpad: pointer and wheel from a phone");
  if (wl_display_roundtrip(display_) < 0) {
    std::snprintf(reason, size, "KWin refused its fake input");
    close_all();
    return open_result::failed;
  }
  return open_result::ok;
}

void connection::close_all() {
  // The fake input has no destructor request: it ends with the connection.
  disconnect();
  registry_ = nullptr;
  fake_input_ = nullptr;
  kwin_seen_ = false;
}

}  // namespace platform::kwin
