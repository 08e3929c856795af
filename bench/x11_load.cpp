// bench/x11_load.cpp -- client of the X11 input benchmark (bench/x11_bench.sh): a few windows of
// its own on the display, and the round trips of one command and its "OK" to several servers in
// turns, with the pointer placed between commands where a case needs it.
//
//   x11_load windows <display> <file>   maps three windows side by side, waits until the manager
//                                       has taken them, writes their centres to <file> and stays
//                                       until killed (the windows live as long as it does)
//   x11_load turns <display> <centres file> <case> <count> <port>...
//                                       <count> commands of <case> to every port in turns; one
//                                       line per port: p50 p99 in microseconds
// Cases: touchmove, wrap (a touchmove past the left edge), downup, scroll_same, scroll_new (the
// pointer placed over the other window before each command), zoom.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ws_client.h"

namespace {

using namespace bench;

constexpr int window_count = 3;
constexpr int window_width = 500;
constexpr int window_height = 400;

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

int windows(const char* display, const char* file) {
  Display* d = XOpenDisplay(display);
  if (!d) return 2;
  std::vector<Window> ws;
  for (int i = 0; i < window_count; ++i) {
    int x = 40 + i * (window_width + 60), y = 100;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, window_width, window_height, 0, 0, 0);
    XSizeHints hints = {};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = window_width;
    hints.height = window_height;
    XSetWMNormalHints(d, w, &hints);
    XStoreName(d, w, "q-bench");
    XMapWindow(d, w);
    ws.push_back(w);
  }
  XSync(d, False);
  for (int tries = 0; tries < 3000; ++tries) {
    bool all = true;
    for (Window w : ws) all = all && managed(d, w);
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FILE* f = std::fopen(file, "w");
  for (Window w : ws) {
    int rx, ry;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), window_width / 2, window_height / 2, &rx, &ry, &child);
    std::fprintf(f, "%d %d\n", rx, ry);
  }
  std::fclose(f);
  for (;;) {
    // Nothing to answer: the windows only have to be there.
    XEvent e;
    XNextEvent(d, &e);
  }
}

struct spot {
  int x, y;
};

int turns(const char* display, const char* file, const std::string& kind, int count, const std::vector<int>& ports) {
  Display* d = XOpenDisplay(display);
  if (!d) return 2;
  std::vector<spot> centres;
  FILE* f = std::fopen(file, "r");
  spot s;
  while (f && std::fscanf(f, "%d %d", &s.x, &s.y) == 2) centres.push_back(s);
  if (f) std::fclose(f);
  if (centres.size() < 2) return 2;
  std::vector<int> socks;
  for (int p : ports) socks.push_back(open_websocket(p));
  auto place = [&](spot at) {
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, at.x, at.y);
    XSync(d, False);
  };
  std::vector<std::string> messages;
  if (kind == "touchmove") {
    messages = {masked_frame("touchmove 3,0"), masked_frame("touchmove -3,0")};
  } else if (kind == "wrap") {
    messages = {masked_frame("touchmove -200,0")};
  } else if (kind == "downup") {
    messages = {masked_frame("down L"), masked_frame("up L")};
  } else if (kind == "scroll_same" || kind == "scroll_new") {
    messages = {masked_frame("scroll 0,-3")};
  } else if (kind == "zoom") {
    messages = {masked_frame("zoom 120"), masked_frame("zoom -120")};
  } else {
    std::fprintf(stderr, "unknown case %s\n", kind.c_str());
    return 2;
  }
  place(centres[0]);
  std::vector<std::vector<double>> took(ports.size());
  char ack[ack_bytes];
  const int warm_up = std::max(4, count / 20);
  for (int i = 0; i < warm_up + count; ++i) {
    const std::string& m = messages[static_cast<size_t>(i) % messages.size()];
    for (size_t k = 0; k < socks.size(); ++k) {
      if (kind == "wrap") place({10, centres[0].y});
      if (kind == "scroll_new") place(centres[static_cast<size_t>(i) % 2]);
      auto t0 = std::chrono::steady_clock::now();
      send_all(socks[k], m);
      if (!read_exact(socks[k], ack, ack_bytes)) return 3;
      auto t1 = std::chrono::steady_clock::now();
      if (i >= warm_up) took[k].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  for (auto& v : took) {
    std::sort(v.begin(), v.end());
    std::printf("%.1f %.1f\n", v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]);
  }
  for (int k : socks) close(k);
  XCloseDisplay(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "windows") return windows(argv[2], argv[3]);
  if (argc >= 7 && std::string(argv[1]) == "turns") {
    std::vector<int> ports;
    for (int i = 6; i < argc; ++i) ports.push_back(std::atoi(argv[i]));
    return turns(argv[2], argv[3], argv[4], std::atoi(argv[5]), ports);
  }
  std::fprintf(stderr, "usage: x11_load windows <display> <file> | turns <display> <file> <case> <count> <port>...\n");
  return 2;
}
