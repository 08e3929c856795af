// The machine's own IPv4 addresses: never loopback, never twice, never more than asked for; the
// default route's first, link-local never.
#include <gtest/gtest.h>

#include <vector>

#include "platform/address_order.h"
#include "platform/interfaces.h"
#if !defined(_WIN32)
#include "platform/linux/default_route.h"
#endif

namespace {

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint32_t v;
  const uint8_t bytes[4] = {a, b, c, d};
  __builtin_memcpy(&v, bytes, 4);
  return v;
}

TEST(platform_interfaces, the_default_route_comes_first_and_link_local_never) {
  const uint32_t hyper_v = ip(172, 17, 80, 1), wifi = ip(192, 168, 1, 20), vpn = ip(10, 8, 0, 2),
                 wired = ip(192, 168, 1, 30), link_local = ip(169, 254, 3, 4), loop = ip(127, 0, 0, 1);
  struct {
    const char* name;
    std::vector<platform::address_candidate> in;
    std::vector<uint32_t> out;
  } cases[] = {
      {"a virtual adapter first in the system's order",
       {{hyper_v, false, 0}, {wifi, true, 35}},
       {wifi, hyper_v}},
      {"the lower metric first; the system's order among equals",
       {{vpn, true, 50}, {wifi, true, 35}, {wired, true, 35}, {hyper_v, false, 0}},
       {wifi, wired, vpn, hyper_v}},
      {"link-local, loopback and 0.0.0.0 left out, wherever they are",
       {{link_local, false, 0}, {loop, true, 1}, {0, false, 0}, {link_local, true, 0}, {hyper_v, false, 0}},
       {hyper_v}},
      {"no default route: the system's order", {{hyper_v, false, 0}, {wifi, false, 0}}, {hyper_v, wifi}},
      {"an address twice, once routed: where it is routed", {{wifi, false, 0}, {hyper_v, false, 0}, {wifi, true, 5}},
       {wifi, hyper_v}},
      {"the largest metric", {{wifi, true, 0xFFFFFFFFu}, {vpn, true, 0}}, {vpn, wifi}},
  };
  for (const auto& c : cases) {
    uint32_t out[8] = {};
    int32_t n = platform::order_addresses(c.in.data(), static_cast<int32_t>(c.in.size()), out, 8);
    EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.out) << c.name;
  }
  // No more than the room, the first ones.
  const platform::address_candidate three[] = {{hyper_v, false, 0}, {wifi, true, 35}, {vpn, false, 0}};
  uint32_t two[3] = {0, 0, 0xDEADBEEF};
  EXPECT_EQ(platform::order_addresses(three, 3, two, 2), 2);
  EXPECT_EQ(two[0], wifi);
  EXPECT_EQ(two[1], hyper_v);
  EXPECT_EQ(two[2], 0xDEADBEEFu);
}

#if !defined(_WIN32)
TEST(platform_interfaces, the_default_route_is_read_from_the_kernels_table) {
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t20\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0000\t0\t0\t1\t00000000\t0\t0\t0\n"
      "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n";
  using platform::linux_routes::default_route_metric;
  EXPECT_EQ(default_route_metric(table, "eth0"), 100);
  EXPECT_EQ(default_route_metric(table, "wlan0"), 20) << "the lowest of its default routes";
  EXPECT_EQ(default_route_metric(table, "docker0"), -1) << "a route to its own network only";
  EXPECT_EQ(default_route_metric(table, "tun0"), -1) << "a route that is down";
  EXPECT_EQ(default_route_metric(table, "eth"), -1) << "another interface's name cut short";
  EXPECT_EQ(default_route_metric("", "eth0"), -1);
  EXPECT_EQ(default_route_metric("Iface\tDestination", "eth0"), -1);
}
#endif

TEST(platform_interfaces, addresses_leave_out_loopback_and_duplicates) {
  uint32_t a[64];
  const int32_t n = platform::local_ipv4_addresses(a, 64);
  ASSERT_GE(n, 0);
  for (int32_t i = 0; i < n; ++i) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a[i]);
    EXPECT_NE(b[0], 127) << i;
    EXPECT_NE(a[i], 0u) << i;
    for (int32_t j = 0; j < i; ++j) EXPECT_NE(a[i], a[j]) << i << " " << j;
  }
}

TEST(platform_interfaces, no_more_than_the_room_given) {
  uint32_t all[64];
  const int32_t n = platform::local_ipv4_addresses(all, 64);
  ASSERT_GE(n, 0);
  uint32_t one[2] = {0, 0xDEADBEEF};
  const int32_t m = platform::local_ipv4_addresses(one, 1);
  EXPECT_EQ(m, n > 0 ? 1 : 0);
  if (m == 1) {
    EXPECT_EQ(one[0], all[0]);
  }
  EXPECT_EQ(one[1], 0xDEADBEEFu);
  EXPECT_EQ(platform::local_ipv4_addresses(one, 0), 0);
}

}  // namespace
