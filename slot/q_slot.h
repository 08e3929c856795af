// slot/q_slot.h -- a slot's runtime: its events, threads, flags and region, below the endpoint
// and the input state that the task adds to it.
#pragma once
#include <atomic>
#include <cstdint>

#include "slot/event.h"
#include "slot/thread.h"

struct Q_SLOT {
  Q_EVENT event_r;  // reader start signal
  Q_EVENT event_w;  // writer wake signal
  std::atomic<uint8_t> connected{0};
  std::atomic<uint8_t> upgraded{0};
  std::atomic<uint8_t> running{0};
  Q_THREAD thread_r;
  Q_THREAD thread_w;
  uint32_t index = 0;
  uint32_t ram_size = 0;  // bytes usable in each half of the slot's region
  uint8_t progress = 0;
  uint8_t print_once = 0;
  uint8_t print = 0;
  uint8_t write = 0;
  uint8_t* ram = nullptr;      // receive region
  uint8_t* ram_out = nullptr;  // outgoing frames
  // When the connection in place was accepted (upgrade_clock_ms, never 0), while its upgrade
  // request is still to come; 0 otherwise, and upgrade_expired once the watch has closed it.
  std::atomic<int64_t> upgrade_since{0};
  // The connection's client address (big-endian), set at its accept.
  std::atomic<uint32_t> peer_addr_be{0};
  // Set once the connection's first read held a whole request (its header block ended): from
  // then on the reader, not the client, is the one to go on, and the connection is not taken
  // for a newcomer. 0 again for the next connection.
  std::atomic<uint8_t> request_whole{0};
};
