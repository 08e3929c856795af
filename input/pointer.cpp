// input/pointer.cpp -- pointer motion: a relative step with the edge slack and the wrap.
#include "input/pointer.h"

#include "input/mul_div.h"
#include "platform/desktop.h"

uint8_t use_mickeys = 1;

namespace {

// How far the pointer may run past an edge before one step sends it to the opposite edge.
constexpr int64_t edge_slack = 100;

// One coordinate: the near edge is tested first, the far edge on the value that test left.
int32_t wrapped(int32_t position, int32_t step, int64_t origin, int64_t size) {
  int64_t v = add_saturated(position, step);
  if (v < origin - edge_slack) v = origin + size;
  if (v > origin + size + edge_slack) v = origin;
  return static_cast<int32_t>(v);
}

bool within_slack(int32_t step) { return step >= -edge_slack && step <= edge_slack; }

}  // namespace

void move_pointer(int32_t dx, int32_t dy) {
  platform::point p{0, 0};
  int32_t height = platform::get_system_metrics(platform::sm_cyvirtualscreen);
  int32_t width = platform::get_system_metrics(platform::sm_cxvirtualscreen);
  int32_t top = platform::get_system_metrics(platform::sm_yvirtualscreen);
  int32_t left = platform::get_system_metrics(platform::sm_xvirtualscreen);
  // A step within the slack on both axes wraps from no point of the screen: where the pointer is
  // exactly does not decide it, and the desktop may spare itself the question.
  if (within_slack(dx) && within_slack(dy)) platform::plain_step_ahead(dx, dy);
  // A failed read leaves the point at (0, 0).
  (void)platform::get_cursor_pos(&p);
  int32_t x = wrapped(p.x, dx, left, width);
  int32_t y = wrapped(p.y, dy, top, height);
  if (use_mickeys) {
    // Normalised over the virtual screen, with its flag: over the primary monitor alone, as the
    // system takes absolute input without it, the pointer could never reach another monitor.
    int32_t nx = mul_div(platform::absolute_scale, add_saturated(x, -int64_t{left}), width);
    int32_t ny = mul_div(platform::absolute_scale, add_saturated(y, -int64_t{top}), height);
    platform::mouse_event(platform::mouse_absolute | platform::mouse_virtual_desk | platform::mouse_move, nx, ny, 0);
  } else {
    (void)platform::set_cursor_pos(x, y);
    platform::mouse_event(platform::mouse_move, 0, 0, 0);
  }
}
