// platform/linux/wayland/kwin/connection.cpp -- connecting, the registry, authenticating for the
// fake input, and reading KWin's events without blocking.
#include "platform/linux/wayland/kwin/connection.h"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake-input-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace platform::kwin {
namespace {

void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  static_cast<connection*>(data)->on_global(registry, name, interface, version);
}
void registry_global_remove(void* data, wl_registry*, uint32_t name) {
  static_cast<connection*>(data)->on_global_remove(name);
}
const wl_registry_listener registry_listener = {registry_global, registry_global_remove};

uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

// pointer_motion_absolute came with version 3, keyboard_key with 4.
constexpr uint32_t fake_input_version_min = 4;
// Globals only KWin offers: the compositor is KWin even when it hides its fake input.
constexpr const char* kwin_prefix = "org_kde_kwin_";

// How long a flush waits at most for a compositor that does not read; past it the connection is
// given up (a frozen compositor), and synthetic input with it.
constexpr std::chrono::milliseconds flush_wait_max{2000};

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
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !xdg_outputs_) {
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

void connection::on_global_remove(uint32_t name) {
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
  if (!xdg_outputs_ || layout_.count == 0) {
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
  if (display_) wl_display_disconnect(display_);
  display_ = nullptr;
  registry_ = nullptr;
  xdg_outputs_ = nullptr;
  fake_input_ = nullptr;
  kwin_seen_ = false;
  output_count_ = 0;
  layout_ = {};
  failed_ = false;
  output_added_ = false;
}

bool connection::alive() const { return display_ && !failed_ && wl_display_get_error(display_) == 0; }

void connection::read_events() {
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

void connection::roundtrip() {
  if (alive() && wl_display_roundtrip(display_) < 0) failed_ = true;
}

// libwayland ends the connection when a request finds its buffer full, so every call leaves it
// empty: while the socket is full, this waits for KWin to read (bounded), taking in its events.
void connection::flush() {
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

}  // namespace platform::kwin
