// bench/input_window_queries_bench.cpp -- what the desktop's window questions cost when nothing
// is kept from the question before: the window at the centre of the primary monitor, its
// process, and the foreground window, each asked after a pause longer than any backend keeps an
// answer (0.2 s).
//
// Run in the session of a desktop (bench/input_kwin_bench.py runs it on a virtual KWin, where each
// answer is a script KWin runs). Not a test: it prints figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "platform/desktop.h"

namespace {

using namespace bench;

constexpr int rounds = 40;
constexpr std::chrono::milliseconds between{200};

void print(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-28s median %8.1f us  max %8.1f us\n", what, v[v.size() / 2], v.back());
}

}  // namespace

int main() {
  if (const char* reason = platform::desktop_open()) {
    std::printf("desktop: %s\n", reason);
    return 1;
  }
  std::printf("input_window_queries_bench: %d rounds on %s\n", rounds, platform::desktop_name());
  platform::point centre{platform::get_system_metrics(platform::sm_cxscreen) / 2,
                         platform::get_system_metrics(platform::sm_cyscreen) / 2};
  std::vector<double> at, owner, foreground;
  int found = 0;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(between);
    double t0 = now_us();
    platform::window_t w = platform::window_from_point(centre);
    double t1 = now_us();
    uint32_t pid = platform::get_window_process_id(w);
    double t2 = now_us();
    std::this_thread::sleep_for(between);
    double t3 = now_us();
    (void)platform::get_foreground_window();
    double t4 = now_us();
    at.push_back(t1 - t0);
    owner.push_back(t2 - t1);
    foreground.push_back(t4 - t3);
    if (w && pid) ++found;
  }
  print("window at a point (asked)", at);
  print("its process (kept)", owner);
  print("foreground window (asked)", foreground);
  std::printf("a window with its process found in %d of %d rounds\n", found, rounds);
  platform::release_desktop_input();
  return 0;
}
