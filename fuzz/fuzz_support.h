// fuzz/fuzz_support.h -- what every fuzz target shares: invariant checks that stop the run with
// a message, and reading the fuzzer's bytes as a few control fields followed by the data.
#pragma once
#include <cstddef>
#include <cstdint>

#include <sanitizer/asan_interface.h>

namespace fuzz {

// Stops the run (and so keeps the input as a crash) when an invariant does not hold.
#define Q_FUZZ_CHECK(condition, ...)                                                    \
  do {                                                                                  \
    if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, #condition, __VA_ARGS__);        \
  } while (0)

[[noreturn]] void fail(const char* file, int line, const char* condition, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The fuzzer's bytes, taken from the front: control fields first, the rest is the data.
struct input {
  const uint8_t* data;
  size_t size;

  uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

// Makes [p, p + n) unreachable (or reachable again): any access traps under AddressSanitizer.
inline void poison(const void* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
inline void unpoison(const void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }

// Sends the server's standard output to /dev/null: the code under test logs as it goes.
void quiet_stdout();

// Runs `cleanup` once when the run ends: at exit, after a broken invariant and after a
// sanitizer's report (a target's scratch files are not left behind).
void at_end(void (*cleanup)());

}  // namespace fuzz
