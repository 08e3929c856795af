// The machine's own IPv4 addresses: never loopback, never twice, never more than asked for.
#include <gtest/gtest.h>

#include "platform/interfaces.h"

namespace {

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
