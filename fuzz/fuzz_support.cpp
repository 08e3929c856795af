// fuzz/fuzz_support.cpp -- invariant failures and the quiet log of the fuzz targets.
#include "fuzz/fuzz_support.h"

#include <sanitizer/common_interface_defs.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace fuzz {
namespace {

std::atomic<void (*)()> cleanup_{nullptr};

void run_cleanup() {
  if (void (*c)() = cleanup_.exchange(nullptr)) c();
}

}  // namespace

void at_end(void (*cleanup)()) {
  cleanup_.store(cleanup);
  std::atexit(run_cleanup);
  __sanitizer_set_death_callback(run_cleanup);
}

void fail(const char* file, int line, const char* condition, const char* format, ...) {
  std::fprintf(stderr, "\n%s:%d: invariant broken: %s\n  ", file, line, condition);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  run_cleanup();
  std::abort();
}

void quiet_stdout() {
  if (!std::freopen("/dev/null", "w", stdout)) std::fprintf(stderr, "cannot quieten stdout\n");
}

}  // namespace fuzz
