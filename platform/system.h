// platform/system.h -- facts about the system: version, page sizes, priority.
#pragma once
#include <cstdint>

namespace platform {

// True when the running system's release is at least major.minor with that service pack
// (compared in that order).
bool version_at_least(unsigned major, unsigned minor, unsigned service_pack_major);

struct system_info {
  uint32_t page_size;
  uint32_t granularity;  // 64 KiB, as the server sizes its thread stacks by it
};
system_info get_system_info();

// The huge page size, 0 when the system keeps none.
uint32_t large_page_minimum();

// Sets the runtime's locale for every category to the one whose lower-casing the window
// profiles assume (Bulgarian); a system without it keeps its locale, and nothing is reported.
void set_process_locale();

// Raises the scheduling priority where the process may; silently nothing otherwise.
void raise_priority();

}  // namespace platform
