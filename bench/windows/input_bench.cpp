// bench/windows/input_bench.cpp -- what one "touchmove", "scroll" and "text" cost on the Windows
// desktop: from the interpreter's entry until it returns, that is until its last system call has
// returned, in both ways of moving the pointer, and for a scroll over one window of its own.
// Beside them, in the same run, the bare calls they are made of (one SendInput, one cursor read,
// one screen metric), so that the figures read as ratios. Run under Wine by bench/windows/input_bench.sh.
// Not a test: it prints figures.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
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
constexpr int window_x = 100, window_y = 100, window_w = 800, window_h = 600;

figures time_each(const std::function<void(int)>& step) {
  std::vector<double> t;
  t.reserve(rounds);
  for (int i = 0; i < warm_up + rounds; ++i) {
    double t0 = now_us();
    step(i);
    double t1 = now_us();
    if (i >= warm_up) t.push_back(t1 - t0);
  }
  return summarise(t);
}

// Runs `messages` in turn through the interpreter.
figures time_messages(Q_MOUSE* mouse, const std::vector<std::string>& messages) {
  char buffer[64];
  uint8_t print = 0;
  return time_each([&](int i) {
    const std::string& m = messages[i % messages.size()];
    std::memcpy(buffer, m.c_str(), m.size() + 1);
    exec_records(mouse, &print, 0, buffer, static_cast<uint32_t>(m.size()));
  });
}

std::atomic<HWND> target{nullptr};

// The window that the scrolls go to, with a message loop of its own that takes them in.
void window_thread() {
  WNDCLASSW wc;
  std::memset(&wc, 0, sizeof wc);
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"q_bench_target";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"q bench", WS_POPUP | WS_VISIBLE, window_x, window_y, window_w,
                           window_h, nullptr, nullptr, wc.hInstance, nullptr);
  target.store(w);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
}

void print_line(const char* what, const figures& f, const figures& base) {
  std::printf("  %-34s median %7.1f us  p99 %7.1f us   (%4.1fx / %4.1fx the bare SendInput)\n", what, f.median_us,
              f.p99_us, f.median_us / base.median_us, f.p99_us / base.p99_us);
}

}  // namespace

int main() {
  if (const char* reason = platform::desktop_open()) {
    std::printf("input_bench: no desktop: %s\n", reason);
    return 1;
  }
  std::thread pump(window_thread);
  pump.detach();
  POINT centre{window_x + window_w / 2, window_y + window_h / 2};
  bool shown = false;
  for (int i = 0; i < 2000 && !shown; ++i) {
    HWND w = target.load();
    shown = w && WindowFromPoint(centre) == w;
    if (!shown) Sleep(5);
  }
  if (!shown) {
    std::printf("input_bench: the window did not show\n");
    return 1;
  }
  platform::set_cursor_pos(centre.x, centre.y);
  std::printf("input_bench: %d rounds per case, from exec_msg until it returns\n", rounds);

  figures send = time_each([](int) { platform::mouse_event(platform::mouse_move, 0, 0, 0); });
  platform::point p;
  figures read = time_each([&](int) { platform::get_cursor_pos(&p); });
  print_line("bare SendInput (a zero motion)", send, send);
  figures metric = time_each([](int) { platform::get_system_metrics(platform::sm_cxvirtualscreen); });
  print_line("bare GetCursorPos", read, send);
  // A touchmove reads six metrics (eight in the absolute mode) and the cursor.
  print_line("bare GetSystemMetrics", metric, send);
  for (uint8_t mode : {1, 0}) {
    use_mickeys = mode;
    Q_MOUSE mouse;
    figures f = time_messages(&mouse, {"touchmove 1,0", "touchmove -1,0"});
    print_line(mode ? "touchmove, use_mickeys 1" : "touchmove, use_mickeys 0", f, send);
  }
  platform::set_cursor_pos(centre.x, centre.y);
  Q_MOUSE mouse;
  // The first scroll looks the window up and raises it; the figures are for staying over it.
  char first[] = "scroll 0,0";
  uint8_t print = 0;
  exec_records(&mouse, &print, 0, first, sizeof first - 1);
  if (mouse.target_window != reinterpret_cast<uintptr_t>(target.load())) {
    std::printf("input_bench: the scroll did not find the window under the cursor\n");
    return 1;
  }
  for (const char* message : {"scroll 0,-3", "scroll 0,-120"}) {
    figures f = time_messages(&mouse, {message});
    print_line((std::string(message) + ", over the same window").c_str(), f, send);
  }
  // Typing 20 characters: ASCII, and Cyrillic, a check mark and CJK.
  for (const char* message : {"text Hello World 12345!?", "text \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, "
                                                          "\xd0\xbc\xd0\xb8\xd1\x80 \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac!!!!"}) {
    figures f = time_messages(&mouse, {message});
    print_line(message[5] == 'H' ? "text of 20 characters, ASCII" : "text of 20 characters, beyond ASCII", f, send);
  }
  platform::release_desktop_input();
  std::fflush(stdout);
  // The window's thread is still in its loop: end without waiting for it.
  ExitProcess(0);
}
