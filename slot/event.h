// slot/event.h -- the event record: an automatic-reset event and the flag that says it may be used.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/sync.h"

// Results of Q_EVENT::wait besides 0 (signalled) and a failed wait's last error.
constexpr uint32_t q_wait_invalid = 111;  // the record holds no event
constexpr uint32_t q_wait_timeout = 138;

struct Q_EVENT {
  std::atomic<platform::event_t> handle{nullptr};
  std::atomic<uint8_t> valid{0};

  // An automatic-reset event, signalled or not; on failure the record stays invalid.
  void create(bool signalled);
  // 0 when signalled, q_wait_timeout, q_wait_invalid without an event, else the last error.
  uint32_t wait(uint32_t milliseconds);
  void signal();
  // Clears `valid` before it signals, so that a thread waiting on the event wakes and leaves.
  void close();
};
