// platform/linux/wayland/kwin/outputs.cpp -- the output layout from xdg-output: each output's
// logical position and size, updated as KWin changes them.
#include <wayland-client.h>

#include "platform/linux/wayland/kwin/connection.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace platform::kwin {
namespace {

void xdg_position(void* data, zxdg_output_v1* xdg, int32_t x, int32_t y) {
  static_cast<connection*>(data)->on_output_position(xdg, x, y);
}
void xdg_size(void* data, zxdg_output_v1* xdg, int32_t width, int32_t height) {
  static_cast<connection*>(data)->on_output_size(xdg, width, height);
}
void xdg_done(void*, zxdg_output_v1*) {}
void xdg_name(void*, zxdg_output_v1*, const char*) {}
void xdg_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener xdg_listener = {xdg_position, xdg_size, xdg_done, xdg_name, xdg_description};

}  // namespace

void connection::watch_output(announced_output* o) {
  if (!xdg_outputs_ || o->xdg || !o->output) return;
  o->xdg = zxdg_output_manager_v1_get_xdg_output(xdg_outputs_, o->output);
  zxdg_output_v1_add_listener(o->xdg, &xdg_listener, this);
}

void connection::on_output_position(zxdg_output_v1* xdg, int32_t x, int32_t y) {
  for (int i = 0; i < output_count_; ++i) {
    if (outputs_[i].xdg != xdg) continue;
    outputs_[i].place.left = x;
    outputs_[i].place.top = y;
    outputs_[i].has_position = true;
  }
  rebuild_layout();
}

void connection::on_output_size(zxdg_output_v1* xdg, int32_t width, int32_t height) {
  for (int i = 0; i < output_count_; ++i) {
    if (outputs_[i].xdg != xdg) continue;
    outputs_[i].place.width = width;
    outputs_[i].place.height = height;
    outputs_[i].has_size = true;
  }
  rebuild_layout();
}

void connection::rebuild_layout() {
  layout_.count = 0;
  for (int i = 0; i < output_count_; ++i) {
    const announced_output& o = outputs_[i];
    if (o.has_position && o.has_size && o.place.width > 0 && o.place.height > 0) {
      layout_.outputs[layout_.count++] = o.place;
    }
  }
}

}  // namespace platform::kwin
