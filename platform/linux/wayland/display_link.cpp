// platform/linux/wayland/display_link.cpp -- reading events, the bounded flush, and the output
// layout from xdg-output: each output's logical position and size, as the compositor changes them.
#include "platform/linux/wayland/display_link.h"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace platform::wayland {
namespace {

// How long a flush waits at most for a compositor that does not read; past it the connection is
// given up (a frozen compositor), and synthetic input with it.
constexpr std::chrono::milliseconds flush_wait_max{2000};

uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

void xdg_position(void* data, zxdg_output_v1* xdg, int32_t x, int32_t y) {
  static_cast<display_link*>(data)->on_output_position(xdg, x, y);
}
void xdg_size(void* data, zxdg_output_v1* xdg, int32_t width, int32_t height) {
  static_cast<display_link*>(data)->on_output_size(xdg, width, height);
}
void xdg_done(void*, zxdg_output_v1*) {}
void xdg_name(void*, zxdg_output_v1*, const char*) {}
void xdg_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener xdg_listener = {xdg_position, xdg_size, xdg_done, xdg_name, xdg_description};

}  // namespace

bool display_link::alive() const { return display_ && !failed_ && wl_display_get_error(display_) == 0; }

void display_link::read_events() {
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

void display_link::roundtrip() {
  if (alive() && wl_display_roundtrip(display_) < 0) failed_ = true;
}

// libwayland ends the connection when a request finds its buffer full, so every call leaves it
// empty: while the socket is full, this waits for the compositor to read (bounded), taking in
// its events meanwhile.
void display_link::flush() {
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

bool display_link::on_output_global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    if (xdg_outputs_) return true;
    // Version 2 still ends each change with its own done event; the layout is rebuilt on every
    // event anyway.
    xdg_outputs_ = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, smaller(version, 2)));
    for (int i = 0; i < output_count_; ++i) watch_output(&outputs_[i]);
    return true;
  }
  if (std::strcmp(interface, wl_output_interface.name) != 0) return false;
  if (output_count_ >= max_outputs) return true;
  announced_output& o = outputs_[output_count_++];
  o = announced_output{};
  o.name = name;
  o.output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
  watch_output(&o);
  output_added_ = true;
  return true;
}

void display_link::on_output_remove(uint32_t name) {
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

void display_link::watch_output(announced_output* o) {
  if (!xdg_outputs_ || o->xdg || !o->output) return;
  o->xdg = zxdg_output_manager_v1_get_xdg_output(xdg_outputs_, o->output);
  zxdg_output_v1_add_listener(o->xdg, &xdg_listener, this);
}

void display_link::on_output_position(zxdg_output_v1* xdg, int32_t x, int32_t y) {
  for (int i = 0; i < output_count_; ++i) {
    if (outputs_[i].xdg != xdg) continue;
    outputs_[i].place.left = x;
    outputs_[i].place.top = y;
    outputs_[i].has_position = true;
  }
  rebuild_layout();
}

void display_link::on_output_size(zxdg_output_v1* xdg, int32_t width, int32_t height) {
  for (int i = 0; i < output_count_; ++i) {
    if (outputs_[i].xdg != xdg) continue;
    outputs_[i].place.width = width;
    outputs_[i].place.height = height;
    outputs_[i].has_size = true;
  }
  rebuild_layout();
}

void display_link::rebuild_layout() {
  layout_.count = 0;
  for (int i = 0; i < output_count_; ++i) {
    const announced_output& o = outputs_[i];
    if (o.has_position && o.has_size && o.place.width > 0 && o.place.height > 0) {
      layout_.outputs[layout_.count++] = o.place;
    }
  }
}

void display_link::disconnect() {
  if (display_) wl_display_disconnect(display_);
  display_ = nullptr;
  xdg_outputs_ = nullptr;
  output_count_ = 0;
  layout_ = {};
  failed_ = false;
  output_added_ = false;
}

}  // namespace platform::wayland
