// platform/linux/interfaces.cpp -- the machine's IPv4 addresses through getifaddrs, those of the
// default route's interface first.
#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>

#include "platform/address_order.h"
#include "platform/linux/default_route.h"

namespace platform {

namespace {

// Room for the routing table: a line is about 128 bytes; a desktop has a handful of routes.
constexpr uint32_t route_table_room = 64 * 1024;

}  // namespace

int32_t local_ipv4_addresses(uint32_t* addr_be, int32_t capacity) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return -1;
  // Once at start: the table is read from the heap, not the caller's stack.
  char* routes = static_cast<char*>(std::malloc(route_table_room));
  if (routes && !linux_routes::read_route_table(routes, route_table_room)) routes[0] = 0;
  address_candidate candidates[address_candidates_max];
  int32_t count = 0;
  for (const ifaddrs* i = list; i && count < address_candidates_max; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    const int64_t metric = routes ? linux_routes::default_route_metric(routes, i->ifa_name) : -1;
    candidates[count++] = {a, metric >= 0, metric >= 0 ? static_cast<uint32_t>(metric) : 0};
  }
  std::free(routes);
  ::freeifaddrs(list);
  return order_addresses(candidates, count, addr_be, capacity);
}

}  // namespace platform
