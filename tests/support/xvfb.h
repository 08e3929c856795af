// tests/support/xvfb.h -- a throw-away X server (and helper programs) for tests, started and
// stopped by process id.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace xtest {

// A child process; stop() ends it by its pid and waits for it.
struct child {
  pid_t pid = -1;
  // Starts argv[0] from the PATH with stdout and stderr sent to /dev/null. False on failure.
  bool start(const std::vector<std::string>& argv);
  void stop();
  ~child() { stop(); }
};

// Xvfb -noreset on a display number it picks itself; sets $DISPLAY for this process.
struct xvfb {
  child server;
  std::string display;  // ":N" once started
  // `screen` as Xvfb takes it, "1920x1080x24". False when Xvfb cannot be started.
  bool start(const std::string& screen);
  void stop() { server.stop(); }

 private:
  bool start_once(const std::string& screen);
};

// Waits until `predicate` holds, polling every 20 ms, at most `seconds`; its last result.
template <typename F>
bool wait_for(F predicate, double seconds);

}  // namespace xtest

#include <chrono>
#include <thread>

template <typename F>
bool xtest::wait_for(F predicate, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
