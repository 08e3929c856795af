// server/q_ram.h -- the locked buffer block: one resident block that holds every slot's buffers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/memory.h"

// The unit when the system reports no large-page minimum: 2 MiB.
constexpr uint32_t default_large_page_unit = 2097152;

// One block obtained at start and kept resident for the life of the process: physical pages when
// the system has large pages and the process may lock memory, else a heap block aligned to the
// unit, locked and cleared. Used on the main thread only, before any connection thread exists.
// All its messages go to standard error.
struct Q_RAM {
  bool awe = false;         // before allocation: a large-page minimum exists; after: physical pages
  bool locked = false;      // the heap block is locked in memory
  size_t pages_wanted = 0;  // physical pages requested
  size_t pages = 0;         // physical pages obtained
  uint32_t pfn_bytes = 0;   // size of aPFNs in bytes
  uintptr_t* aPFNs = nullptr;  // one entry per physical page; not null only while they are held
  platform::process_t process = platform::process_t::none;
  platform::token_t token = platform::token_t::none;  // open only during allocate's privilege step
  bool verbose = false;      // print progress lines
  uint32_t page_size = 0;    // system page size
  uint32_t granularity = 0;  // system allocation granularity
  uint32_t units = 0;        // large-page units requested
  uint32_t unit = 0;         // large-page minimum, or default_large_page_unit
  uint32_t size = 0;         // units * unit
  uint8_t* base = nullptr;   // the block; null when none is held

  // Zeroes the record, then fills unit, awe, page_size and granularity from the system.
  // The owner runs it before anything else touches the record.
  void init();
  // Obtains a block of `units` * unit bytes. 0 when `base` holds it, -1 when there is none
  // (its failure report has been printed then).
  int32_t allocate(uint32_t units);
  // Gives the block back: -1 when none was held, 0 otherwise. Clears the block first when it
  // was locked or made of physical pages.
  int32_t release();
  // release, then zero the whole record.
  void release_and_clear();
  // The physical-page attempt: the block's address, or null with everything obtained given back.
  uint8_t* allocate_physical(size_t bytes);
  // Enables the right to lock memory on `token`: 0 when the adjustment ran (whether it granted
  // the right shows in the last error), -1 when the system does not know the right, otherwise
  // the error code of the failed adjustment.
  int32_t enable_lock_privilege(platform::token_t token);
  // Closes `token` (none afterwards), the last error kept.
  void close_token();
};
