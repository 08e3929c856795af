// platform/interfaces.h -- the machine's own IPv4 addresses, for the addresses a phone can reach.
#pragma once
#include <cstdint>

namespace platform {

// Writes at most `capacity` IPv4 addresses (big-endian) of the network interfaces that are up:
// those of the interface that holds the default route first, then the others in the system's
// order (platform/address_order.h), leaving out loopback (127.0.0.0/8), link-local
// (169.254.0.0/16) and duplicates. Returns how many were written, or -1 when the system's list
// cannot be read.
int32_t local_ipv4_addresses(uint32_t* addr_be, int32_t capacity);

}  // namespace platform
