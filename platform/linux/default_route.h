// platform/linux/default_route.h -- which interface holds the default route, from the kernel's
// IPv4 routing table as /proc/net/route shows it.
#pragma once
#include <cstdint>

namespace platform::linux_routes {

// The lowest metric of a default route (destination and mask 0, up) through the interface
// `name`, in `table` (the text of /proc/net/route, NUL-terminated); -1 when it has none.
int64_t default_route_metric(const char* table, const char* name);

// The text of /proc/net/route into `buffer` (NUL-terminated, cut to `size` - 1); false when it
// cannot be read.
bool read_route_table(char* buffer, uint32_t size);

}  // namespace platform::linux_routes
