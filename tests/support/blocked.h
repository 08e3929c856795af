// tests/support/blocked.h -- waiting until another thread of the test blocks in a system call,
// so that what a test does next meets it there, however slowly the machine runs.
#pragma once
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>

namespace test_blocked {

// The calling thread's id, to hand to another thread that waits for it.
inline pid_t self() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The system call thread `tid` of this process is in (or about to leave), -1 when running.
inline long current_call(pid_t tid) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  long number = -1;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    if (std::fscanf(f, "%ld", &number) != 1) number = -1;
    std::fclose(f);
  }
  return number;
}

// The voluntary context switches of thread `tid` so far: each time it blocked. -1 when unknown.
inline long blocked_count(pid_t tid) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/status";
  long count = -1;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1) break;
    std::fclose(f);
  }
  return count;
}

// The word thread `tid` sleeps on in a futex wait, or 0 when it is in no futex call.
inline unsigned long futex_word(pid_t tid) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  long number = -1;
  unsigned long word = 0;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    if (std::fscanf(f, "%ld %lx", &number, &word) != 2 || number != SYS_futex) word = 0;
    std::fclose(f);
  }
  return word;
}

// Waits (a minute at most) until `ready()` holds; whether it did.
template <typename Condition>
bool wait_until(Condition ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until thread `tid` is in one of `calls` (a minute at most); whether it got there.
inline bool wait_in(pid_t tid, std::initializer_list<long> calls) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    const long now = current_call(tid);
    for (long c : calls)
      if (now == c) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace test_blocked
