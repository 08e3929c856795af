// platform/interfaces.h -- the machine's own IPv4 addresses, for the addresses a phone can reach.
#pragma once
#include <cstdint>

namespace platform {

// Writes at most `capacity` IPv4 addresses (big-endian) of the network interfaces that are up,
// in the system's order, leaving out loopback (127.0.0.0/8) and duplicates. Returns how many
// were written, or -1 when the system's list cannot be read.
int32_t local_ipv4_addresses(uint32_t* addr_be, int32_t capacity);

}  // namespace platform
