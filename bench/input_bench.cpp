// bench/input_bench.cpp -- what one "touchmove" and one "scroll" cost, from the interpreter to the
// X server, on a local Xvfb: both ways of moving the pointer, without and with a window manager.
//
// For each case it prints the median and the 99th percentile of
//   call:    exec_msg until it returns (what the reader thread spends),
//   carried: exec_msg plus one round trip on the desktop's connection, so that the X server has
//            carried the request out (an upper bound: it includes that round trip).
// and, for scale, one bare round trip. Targets: touchmove below 200 us, scroll over the same
// window below 500 us, at the 99th percentile; both figures are checked against them. A `text` of
// 20 characters is measured the same way, for information.
// Not a test: it prints figures.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "tests/support/xvfb.h"

namespace {

using namespace bench;

constexpr int rounds = 5000;
constexpr int warm_up = 200;
constexpr double touchmove_target_us = 200;
constexpr double scroll_target_us = 500;

void settle() {
  platform::point p;
  platform::get_cursor_pos(&p);
}

// Runs `messages` in turn `rounds` times; the two sets of figures.
std::pair<figures, figures> measure(Q_MOUSE* mouse, const std::vector<std::string>& messages) {
  std::vector<double> call, carried;
  char buffer[64];
  uint8_t print = 0;
  for (int i = 0; i < warm_up + rounds; ++i) {
    const std::string& m = messages[i % messages.size()];
    std::memcpy(buffer, m.c_str(), m.size() + 1);
    double t0 = now_us();
    exec_records(mouse, &print, 0, buffer, static_cast<uint32_t>(m.size()));
    double t1 = now_us();
    settle();
    double t2 = now_us();
    if (i >= warm_up) {
      call.push_back(t1 - t0);
      carried.push_back(t2 - t0);
    }
  }
  return {summarise(call), summarise(carried)};
}

bool managed(Display* d, Window w) {
  Atom type = 0;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, w, XInternAtom(d, "WM_STATE", False), 0, 0, False, AnyPropertyType, &type, &format, &items,
                     &after, &data);
  if (data) XFree(data);
  return type != 0;
}

// A window of our own under the pointer, mapped (and managed, under a manager).
Window target_window(Display* d, bool with_manager) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 800, 600, 0, 0, 0);
    XSizeHints hints = {};
    hints.flags = USPosition;
    hints.x = hints.y = 100;
    XSetWMNormalHints(d, w, &hints);
    XSelectInput(d, w, ButtonPressMask);
    XMapWindow(d, w);
    XSync(d, False);
    if (!with_manager) return w;
    // A window mapped while the manager is still starting is never managed: try again.
    if (xtest::wait_for([&] { return managed(d, w); }, 2)) return w;
    XDestroyWindow(d, w);
    XSync(d, False);
  }
  return 0;
}

int run_variant(bool with_manager) {
  xtest::xvfb server;
  if (!server.start("1920x1080x24")) {
    std::printf("cannot start Xvfb\n");
    return 1;
  }
  xtest::child manager;
  Display* own = XOpenDisplay(server.display.c_str());
  if (with_manager && !manager.start({"openbox"})) return 1;
  Window w = target_window(own, with_manager);
  if (!w) {
    std::printf("no managed window\n");
    return 1;
  }
  if (const char* reason = platform::desktop_open()) {
    std::printf("desktop: %s\n", reason);
    return 1;
  }
  int rx, ry;
  Window child;
  XTranslateCoordinates(own, w, DefaultRootWindow(own), 400, 300, &rx, &ry, &child);
  platform::set_cursor_pos(rx, ry);
  const char* wm = with_manager ? "openbox" : "no manager";
  {
    std::vector<double> trip;
    for (int i = 0; i < warm_up + rounds; ++i) {
      double t0 = now_us();
      settle();
      if (i >= warm_up) trip.push_back(now_us() - t0);
    }
    figures f = summarise(trip);
    std::printf("%-10s  one round trip (pointer query)  median %7.1f us  p99 %7.1f us\n", wm, f.median_us, f.p99_us);
  }
  auto verdict = [](const figures& f, double target) { return f.p99_us < target ? "met" : "MISSED"; };
  for (uint8_t mode : {1, 0}) {
    use_mickeys = mode;
    Q_MOUSE mouse;
    auto [call, carried] = measure(&mouse, {"touchmove 1,0", "touchmove -1,0"});
    std::printf("%-10s  touchmove  use_mickeys %u   call  median %7.1f us  p99 %7.1f us (%s)   "
                "carried  median %7.1f us  p99 %7.1f us (%s)   target p99 < %.0f us\n",
                wm, mode, call.median_us, call.p99_us, verdict(call, touchmove_target_us), carried.median_us,
                carried.p99_us, verdict(carried, touchmove_target_us), touchmove_target_us);
  }
  Q_MOUSE mouse;
  for (const char* message : {"scroll 0,-3", "scroll 0,-120"}) {
    // The first scroll looks the window up; the figures are for the cursor staying over it.
    char first[] = "scroll 0,0";
    uint8_t print = 0;
    exec_records(&mouse, &print, 0, first, sizeof first - 1);
    auto [call, carried] = measure(&mouse, {message});
    std::printf("%-10s  %-13s            call  median %7.1f us  p99 %7.1f us (%s)   "
                "carried  median %7.1f us  p99 %7.1f us (%s)   target p99 < %.0f us\n",
                wm, message, call.median_us, call.p99_us, verdict(call, scroll_target_us), carried.median_us,
                carried.p99_us, verdict(carried, scroll_target_us), scroll_target_us);
  }
  // Typing: 20 characters the keymap has (some on the shifted level), and 20 of which most are
  // typed through spare key codes (mapped on the first round, reused while in use).
  for (const char* message : {"text Hello World 12345!?", "text \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, "
                                                          "\xd0\xbc\xd0\xb8\xd1\x80 \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac!!!!"}) {
    auto [call, carried] = measure(&mouse, {message});
    std::printf("%-10s  text of 20 characters (%s)   call  median %7.1f us  p99 %7.1f us   "
                "carried  median %7.1f us  p99 %7.1f us\n",
                wm, message[5] == 'H' ? "on the keymap" : "mostly spare keys", call.median_us, call.p99_us,
                carried.median_us, carried.p99_us);
  }
  platform::release_desktop_input();
  XCloseDisplay(own);
  manager.stop();
  server.stop();
  return 0;
}

}  // namespace

int main() {
  std::printf("input_bench: %d rounds per case on a local Xvfb\n", rounds);
  int failed = 0;
  // One process per variant: a process opens its desktop once.
  for (bool with_manager : {false, true}) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      int code = run_variant(with_manager);
      std::fflush(stdout);
      _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed ? 1 : 0;
}
