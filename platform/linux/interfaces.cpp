// platform/linux/interfaces.cpp -- the machine's IPv4 addresses through getifaddrs.
#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace platform {

namespace {

bool is_loopback(uint32_t addr_be) { return (ntohl(addr_be) >> 24) == 127; }

}  // namespace

int32_t local_ipv4_addresses(uint32_t* addr_be, int32_t capacity) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return -1;
  int32_t n = 0;
  for (const ifaddrs* i = list; i && n < capacity; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (is_loopback(a)) continue;
    bool seen = false;
    for (int32_t j = 0; j < n; ++j) seen = seen || addr_be[j] == a;
    if (!seen) addr_be[n++] = a;
  }
  ::freeifaddrs(list);
  return n;
}

}  // namespace platform
