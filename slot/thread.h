// slot/thread.h -- the thread record: one of the server's threads and its handle.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/sync.h"

// Stack reservation of every thread the server creates (the allocation granularity).
extern uint32_t thread_stack_size;

constexpr uint32_t stack_size_param_is_a_reservation = 0x10000;

struct Q_THREAD {
  uint32_t stack_size = 0;
  uint32_t creation_flags = 0;
  void* attributes = nullptr;
  std::atomic<platform::thread_t> handle{nullptr};
  uint32_t id = 0;
  std::atomic<uint8_t> valid{0};

  // Runs routine(parameter) at once; 0, or the last error when the thread cannot be made.
  uint32_t start(platform::thread_routine routine, void* parameter);
  // Waits without a time-out for the thread to end.
  void join();
  // Gives the handle back and zeroes the record.
  void close();
  // Ends the thread (only ever one that waits on an event) and closes the record.
  void destroy();
};
