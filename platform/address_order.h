// platform/address_order.h -- the order in which the machine's addresses are offered to a phone:
// the one a phone on the local network most likely reaches first. Shared by the backends'
// interfaces.cpp, which find the candidates with their system's calls.
#pragma once
#include <cstdint>

namespace platform {

// One address of an interface that is up, in the system's order.
struct address_candidate {
  uint32_t addr_be;        // IPv4, big-endian
  bool default_route;      // its interface holds a default route (a gateway)
  uint32_t route_metric;   // that route's metric, lower preferred; unused otherwise
};

// The most candidates a backend collects before it orders them.
constexpr int32_t address_candidates_max = 256;

inline bool is_loopback_address(uint32_t addr_be) {
  const auto* b = reinterpret_cast<const uint8_t*>(&addr_be);
  return b[0] == 127;
}

// 169.254.0.0/16: what an interface gives itself without a network's DHCP; no phone reaches it.
inline bool is_link_local_address(uint32_t addr_be) {
  const auto* b = reinterpret_cast<const uint8_t*>(&addr_be);
  return b[0] == 169 && b[1] == 254;
}

// Writes at most `capacity` addresses: first those of interfaces that hold a default route,
// the lowest metric first (the system's order among equals), then the others in the system's
// order. The first active adapter is often a virtual one (a hypervisor's switch, WSL, a VPN)
// that no phone reaches. Loopback, link-local, 0.0.0.0 and duplicates are left out. Returns how
// many were written.
inline int32_t order_addresses(const address_candidate* candidates, int32_t count, uint32_t* out,
                               int32_t capacity) {
  int32_t n = 0;
  auto offer = [&](uint32_t a) {
    if (n >= capacity || a == 0 || is_loopback_address(a) || is_link_local_address(a)) return;
    for (int32_t j = 0; j < n; ++j) {
      if (out[j] == a) return;
    }
    out[n++] = a;
  };
  // The routed ones by metric: a selection pass per metric, which keeps the system's order
  // among equals and needs no room of its own (the lists are short).
  uint64_t done_below = 0;  // every metric below this has been offered
  for (;;) {
    uint64_t next = UINT64_MAX;
    for (int32_t i = 0; i < count; ++i) {
      const address_candidate& c = candidates[i];
      if (c.default_route && c.route_metric >= done_below && c.route_metric < next) next = c.route_metric;
    }
    if (next == UINT64_MAX) break;
    for (int32_t i = 0; i < count; ++i) {
      if (candidates[i].default_route && candidates[i].route_metric == next) offer(candidates[i].addr_be);
    }
    done_below = next + 1;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (!candidates[i].default_route) offer(candidates[i].addr_be);
  }
  return n;
}

}  // namespace platform
