// platform/linux/default_route.cpp -- the default route's interface from /proc/net/route.
#include "platform/linux/default_route.h"

#include <cstdio>
#include <cstring>

namespace platform::linux_routes {
namespace {

constexpr unsigned route_up = 0x1;  // RTF_UP
constexpr const char* route_table_path = "/proc/net/route";

}  // namespace

int64_t default_route_metric(const char* table, const char* name) {
  int64_t best = -1;
  const char* line = std::strchr(table, '\n');  // the first line names the columns
  while (line && *++line) {
    char iface[64];
    unsigned destination = 1, gateway = 0, flags = 0, metric = 0, mask = 1;
    if (std::sscanf(line, "%63s %x %x %x %*d %*d %u %x", iface, &destination, &gateway, &flags, &metric, &mask) == 6 &&
        destination == 0 && mask == 0 && (flags & route_up) && std::strcmp(iface, name) == 0 &&
        (best < 0 || metric < best)) {
      best = metric;
    }
    line = std::strchr(line, '\n');
  }
  return best;
}

bool read_route_table(char* buffer, uint32_t size) {
  if (size == 0) return false;
  buffer[0] = 0;
  FILE* f = std::fopen(route_table_path, "re");
  if (!f) return false;
  size_t n = std::fread(buffer, 1, size - 1, f);
  std::fclose(f);
  buffer[n] = 0;
  return true;
}

}  // namespace platform::linux_routes
