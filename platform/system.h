// platform/system.h -- facts about the system: version, page sizes, priority.
#pragma once
#include <cstdint>

namespace platform {

struct system_version {
  unsigned major;
  unsigned minor;
  unsigned service_pack_major;
};
// The release whose behaviour the layer stands in for.
system_version reported_version();

struct system_info {
  uint32_t page_size;
  uint32_t granularity;  // 64 KiB, as the server sizes its thread stacks by it
};
system_info get_system_info();

// The huge page size, 0 when the system keeps none.
uint32_t large_page_minimum();

// Raises the scheduling priority where the process may; silently nothing otherwise.
void raise_priority();

}  // namespace platform
