// platform/windows/interfaces.cpp -- the machine's IPv4 addresses through GetAdaptersAddresses,
// those of the adapter with a gateway (the default route) first.
#include "platform/interfaces.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdlib>

#include "platform/address_order.h"
#include "platform/windows/calls.h"

namespace platform {

namespace {

// The list's usual size; the call says how much it needs when that is not enough.
constexpr ULONG first_guess = 16 * 1024;
constexpr int tries = 3;

// An IPv4 gateway other than 0.0.0.0 among the adapter's: it holds a default route.
bool has_ipv4_gateway(const IP_ADAPTER_ADDRESSES* a) {
  for (const IP_ADAPTER_GATEWAY_ADDRESS_LH* g = a->FirstGatewayAddress; g; g = g->Next) {
    const SOCKADDR* s = g->Address.lpSockaddr;
    if (s && s->sa_family == AF_INET && reinterpret_cast<const sockaddr_in*>(s)->sin_addr.s_addr != 0) return true;
  }
  return false;
}

}  // namespace

int32_t local_ipv4_addresses(uint32_t* addr_be, int32_t capacity) {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                      GAA_FLAG_SKIP_FRIENDLY_NAME | GAA_FLAG_INCLUDE_GATEWAYS;
  ULONG size = first_guess;
  IP_ADAPTER_ADDRESSES* list = nullptr;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int t = 0; t < tries && rc == ERROR_BUFFER_OVERFLOW; ++t) {
    std::free(list);
    list = static_cast<IP_ADAPTER_ADDRESSES*>(std::malloc(size));
    if (!list) return -1;
    rc = win::calls().get_adapters_addresses(AF_INET, flags, nullptr, list, &size);
  }
  if (rc == ERROR_NO_DATA) {
    std::free(list);
    return 0;
  }
  if (rc != NO_ERROR) {
    std::free(list);
    return -1;
  }
  address_candidate candidates[address_candidates_max];
  int32_t count = 0;
  for (const IP_ADAPTER_ADDRESSES* a = list; a && count < address_candidates_max; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    const bool routed = has_ipv4_gateway(a);
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u && count < address_candidates_max;
         u = u->Next) {
      const SOCKADDR* s = u->Address.lpSockaddr;
      if (!s || s->sa_family != AF_INET) continue;
      candidates[count++] = {reinterpret_cast<const sockaddr_in*>(s)->sin_addr.s_addr, routed,
                             routed ? static_cast<uint32_t>(a->Ipv4Metric) : 0};
    }
  }
  std::free(list);
  return order_addresses(candidates, count, addr_be, capacity);
}

}  // namespace platform
