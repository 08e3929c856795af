// platform/windows/interfaces.cpp -- the machine's IPv4 addresses through GetAdaptersAddresses.
#include "platform/interfaces.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdlib>

namespace platform {

namespace {

bool is_loopback(uint32_t addr_be) { return (ntohl(addr_be) >> 24) == 127; }

// The list's usual size; the call says how much it needs when that is not enough.
constexpr ULONG first_guess = 16 * 1024;
constexpr int tries = 3;

}  // namespace

int32_t local_ipv4_addresses(uint32_t* addr_be, int32_t capacity) {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                      GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG size = first_guess;
  IP_ADAPTER_ADDRESSES* list = nullptr;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int t = 0; t < tries && rc == ERROR_BUFFER_OVERFLOW; ++t) {
    std::free(list);
    list = static_cast<IP_ADAPTER_ADDRESSES*>(std::malloc(size));
    if (!list) return -1;
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
  }
  if (rc == ERROR_NO_DATA) {
    std::free(list);
    return 0;
  }
  if (rc != NO_ERROR) {
    std::free(list);
    return -1;
  }
  int32_t n = 0;
  for (const IP_ADAPTER_ADDRESSES* a = list; a && n < capacity; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u && n < capacity;
         u = u->Next) {
      const SOCKADDR* s = u->Address.lpSockaddr;
      if (!s || s->sa_family != AF_INET) continue;
      const uint32_t v = reinterpret_cast<const sockaddr_in*>(s)->sin_addr.s_addr;
      if (is_loopback(v)) continue;
      bool seen = false;
      for (int32_t j = 0; j < n; ++j) seen = seen || addr_be[j] == v;
      if (!seen) addr_be[n++] = v;
    }
  }
  std::free(list);
  return n;
}

}  // namespace platform
