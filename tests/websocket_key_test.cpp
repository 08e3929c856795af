// tests/websocket_key_test.cpp -- the pairing key: made, found in a request line and taken out of
// it, compared, and the throttle of wrong keys on a hand-driven clock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "websocket/handshake_key.h"

namespace {

constexpr char key[] = "0123456789abcdef0123456789abcdef";

TEST(pairing_key, made_keys_are_keys_and_differ) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    char made[pairing_key_digits + 1];
    ASSERT_EQ(make_pairing_key(made), 0);
    EXPECT_TRUE(is_pairing_key(made)) << made;
    seen.insert(made);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(pairing_key, what_is_a_key) {
  EXPECT_TRUE(is_pairing_key(key));
  for (const char* bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdeg"})
    EXPECT_FALSE(is_pairing_key(bad)) << bad;
}

struct take_case {
  const char* what;
  std::string request;
  bool found;
  std::string text;
  std::string logged;  // the request as it is afterwards
};

TEST(pairing_key, taken_from_the_request_line_and_masked) {
  const std::string rest = " HTTP/1.1\r\nHost: a\r\n\r\n";
  const take_case cases[] = {
      {"the key alone", "GET /?key=abc" + rest, true, "abc", "GET /?key=***" + rest},
      {"among other parameters", "GET /x?a=1&key=abc&b=2" + rest, true, "abc", "GET /x?a=1&key=***&b=2" + rest},
      {"the first key counts", "GET /?key=a&key=b" + rest, true, "a", "GET /?key=*&key=b" + rest},
      {"an empty key", "GET /?key=" + rest, true, "", "GET /?key=" + rest},
      {"no query", "GET /" + rest, false, "", "GET /" + rest},
      {"a parameter that only ends in key", "GET /?monkey=abc" + rest, false, "", "GET /?monkey=abc" + rest},
      {"key in the path is no parameter", "GET /key=abc" + rest, false, "", "GET /key=abc" + rest},
      {"key in a header is no parameter", "GET / HTTP/1.1\r\nX: /?key=abc\r\n\r\n", false, "",
       "GET / HTTP/1.1\r\nX: /?key=abc\r\n\r\n"},
      {"a request line cut in the key", "GET /?key=ab", true, "ab", "GET /?key=**"},
      {"no blank after the method", "GET", false, "", "GET"},
      {"a key longer than keys", "GET /?key=" + std::string(40, 'f') + rest, true, std::string(32, 'f'),
       "GET /?key=" + std::string(40, '*') + rest},
  };
  for (const take_case& c : cases) {
    std::unique_ptr<char[]> request(new char[c.request.size() ? c.request.size() : 1]);
    std::memcpy(request.get(), c.request.data(), c.request.size());
    const presented_key p = take_presented_key(request.get(), static_cast<int32_t>(c.request.size()));
    EXPECT_EQ(p.found != 0, c.found) << c.what;
    EXPECT_EQ(std::string(p.text), c.text) << c.what;
    EXPECT_EQ(std::string(request.get(), c.request.size()), c.logged) << c.what;
  }
}

presented_key presented(const std::string& text) {
  std::string request = "GET /?key=" + text + " HTTP/1.1\r\n\r\n";
  return take_presented_key(request.data(), static_cast<int32_t>(request.size()));
}

TEST(pairing_key, only_the_right_key_matches) {
  EXPECT_TRUE(key_matches(presented(key), key));
  // A difference at every place, the first and last included, is found alike: the compare runs
  // over every byte whatever the first difference.
  for (int i = 0; i < pairing_key_digits; ++i) {
    std::string wrong = key;
    wrong[static_cast<size_t>(i)] = wrong[static_cast<size_t>(i)] == 'f' ? 'e' : 'f';
    EXPECT_FALSE(key_matches(presented(wrong), key)) << i;
  }
  EXPECT_FALSE(key_matches(presented(std::string(key).substr(0, 31)), key));
  EXPECT_FALSE(key_matches(presented(std::string(key) + "0"), key));
  EXPECT_FALSE(key_matches(presented(""), key));
  EXPECT_FALSE(key_matches(presented_key{}, key));
  // A key that is no key (none could be made) matches nothing, not even itself.
  const char none[pairing_key_digits + 1] = {};
  presented_key zeros = presented(std::string(32, 'a'));
  std::memset(zeros.text, 0, sizeof zeros.text);
  EXPECT_FALSE(key_matches(zeros, none));
}

TEST(pairing_key, throttle_after_five_wrong_keys) {
  key_throttle throttle;
  const uint32_t a = 0x0100007F, b = 0x0200007F;
  int64_t now = 1000;
  for (uint32_t i = 0; i < key_throttle::wrong_keys_allowed; ++i) {
    EXPECT_TRUE(throttle.may_try(a, now)) << i;
    throttle.record(a, false, now);
    now += 10;
  }
  // The sixth try waits a second after the fifth; another address does not.
  EXPECT_FALSE(throttle.may_try(a, now));
  EXPECT_TRUE(throttle.may_try(b, now));
  const int64_t fifth = now - 10;
  EXPECT_FALSE(throttle.may_try(a, fifth + key_throttle::pause_ms - 1));
  EXPECT_TRUE(throttle.may_try(a, fifth + key_throttle::pause_ms));
  // Each further wrong key waits a second again.
  now = fifth + key_throttle::pause_ms;
  throttle.record(a, false, now);
  EXPECT_FALSE(throttle.may_try(a, now + key_throttle::pause_ms - 1));
  EXPECT_TRUE(throttle.may_try(a, now + key_throttle::pause_ms));
  // The right key forgets the count.
  throttle.record(a, true, now + key_throttle::pause_ms);
  for (uint32_t i = 0; i < key_throttle::wrong_keys_allowed; ++i) {
    EXPECT_TRUE(throttle.may_try(a, now)) << i;
    throttle.record(a, false, now);
  }
  EXPECT_FALSE(throttle.may_try(a, now));
}

TEST(pairing_key, throttle_remembers_the_latest_addresses) {
  key_throttle throttle;
  int64_t now = 1;
  for (uint32_t i = 0; i < key_throttle::wrong_keys_allowed; ++i) throttle.record(1, false, now);
  // Many other addresses with a wrong key each, all later: the oldest entry, address 1's, goes.
  for (uint32_t addr = 2; addr < 2 + key_throttle::addresses; ++addr) throttle.record(addr, false, ++now);
  EXPECT_TRUE(throttle.may_try(1, now));
  // The most recent ones are still counted.
  const uint32_t last = 1 + key_throttle::addresses;
  for (uint32_t i = 1; i < key_throttle::wrong_keys_allowed; ++i) throttle.record(last, false, now);
  EXPECT_FALSE(throttle.may_try(last, now));
}

}  // namespace
