// bench/input_wayland_bench.cpp -- what one "touchmove" and one "scroll" cost on a Wayland
// desktop, from the interpreter until its call returns (what the reader thread spends): the
// desktop of the session it runs in ($WAYLAND_DISPLAY), the pointer over a window.
//
// bench/input_wayland_bench.py starts a headless sway with a window and runs it there, beside
// input_bench on Xvfb. Not a test: it prints figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "input/exec_msg.h"
#include "input/pointer.h"
#include "input/q_mouse.h"
#include "platform/desktop.h"

namespace {

using namespace bench;

constexpr int rounds = 5000;
constexpr int warm_up = 200;

figures measure(Q_MOUSE* mouse, const std::vector<std::string>& messages) {
  std::vector<double> call;
  char buffer[64];
  uint8_t print = 0;
  for (int i = 0; i < warm_up + rounds; ++i) {
    const std::string& m = messages[i % messages.size()];
    std::memcpy(buffer, m.c_str(), m.size() + 1);
    double t0 = now_us();
    exec_records(mouse, &print, 0, buffer, static_cast<uint32_t>(m.size()));
    double t1 = now_us();
    if (i >= warm_up) call.push_back(t1 - t0);
  }
  return summarise(call);
}

}  // namespace

int main() {
  if (const char* reason = platform::desktop_open()) {
    std::printf("desktop: %s\n", reason);
    return 1;
  }
  const char* name = platform::desktop_name();
  std::printf("input_wayland_bench: %d rounds per case on %s\n", rounds, name);
  for (uint8_t mode : {1, 0}) {
    use_mickeys = mode;
    Q_MOUSE mouse;
    figures f = measure(&mouse, {"touchmove 1,0", "touchmove -1,0"});
    std::printf("wayland     touchmove  use_mickeys %u   call  median %7.1f us  p99 %7.1f us\n", mode, f.median_us,
                f.p99_us);
  }
  Q_MOUSE mouse;
  for (const char* message : {"scroll 0,-3", "scroll 0,-120"}) {
    // The first scroll looks the window up (and raises it); the figures are for the pointer
    // staying over it.
    char first[] = "scroll 0,0";
    uint8_t print = 0;
    exec_records(&mouse, &print, 0, first, sizeof first - 1);
    figures f = measure(&mouse, {message});
    std::printf("wayland     %-13s            call  median %7.1f us  p99 %7.1f us\n", message, f.median_us, f.p99_us);
  }
  platform::release_desktop_input();
  return 0;
}
