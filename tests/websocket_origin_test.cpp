// tests/websocket_origin_test.cpp -- the Origin check of upgrade requests: which pages may
// upgrade, and the refusal's answer and log line.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "websocket/handshake_origin.h"

using namespace std::string_literals;

namespace {

// The request in an allocation of exactly its bytes, so that a read past them traps under the
// address sanitizer.
origin_result judge(const std::string& request) {
  static std::unique_ptr<char[]> copy;
  copy.reset(new char[request.size() ? request.size() : 1]);
  std::memcpy(copy.get(), request.data(), request.size());
  return check_origin(copy.get(), static_cast<int32_t>(request.size()));
}

std::string upgrade(const std::string& headers) {
  return "GET / HTTP/1.1\r\n" + headers +
         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

struct origin_case {
  const char* what;
  std::string request;
  origin_verdict expected;
};

TEST(origin, verdicts) {
  const origin_case cases[] = {
      {"no Origin: a native client", upgrade("Host: 127.0.0.1:81\r\n"), origin_verdict::no_origin},
      {"no Origin and no Host", upgrade(""), origin_verdict::no_origin},
      {"the server's own page", upgrade("Host: 192.168.1.20:81\r\nOrigin: http://192.168.1.20:81\r\n"),
       origin_verdict::same_host},
      {"its page over https", upgrade("Host: 192.168.1.20:81\r\nOrigin: https://192.168.1.20:81\r\n"),
       origin_verdict::same_host},
      {"web/ served on another port", upgrade("Host: 127.0.0.1:81\r\nOrigin: http://127.0.0.1:8000\r\n"),
       origin_verdict::same_host},
      {"a page on the default port", upgrade("Host: desk.lan:81\r\nOrigin: http://desk.lan\r\n"),
       origin_verdict::same_host},
      {"a Host without a port", upgrade("Host: desk.lan\r\nOrigin: https://desk.lan:8443\r\n"),
       origin_verdict::same_host},
      {"an IPv6 literal", upgrade("Host: [::1]:81\r\nOrigin: http://[::1]:8000\r\n"), origin_verdict::same_host},
      {"header names in any case", upgrade("hOST: a.example:81\r\norigin: http://a.example\r\n"),
       origin_verdict::same_host},
      {"blanks around the values", upgrade("Host: \t a.example:81 \r\nOrigin:  http://a.example \t\r\n"),
       origin_verdict::same_host},
      {"the older Sec-WebSocket-Origin", upgrade("Host: a.example\r\nSec-WebSocket-Origin: http://a.example\r\n"),
       origin_verdict::same_host},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a.example\nOrigin: http://a.example\n\n", origin_verdict::same_host},

      {"another host", upgrade("Host: 127.0.0.1:81\r\nOrigin: https://evil.example\r\n"), origin_verdict::refused},
      {"another loopback address", upgrade("Host: 127.0.0.1:81\r\nOrigin: http://127.0.0.2:8000\r\n"),
       origin_verdict::refused},
      {"null (a sandboxed frame or a file)", upgrade("Host: 127.0.0.1:81\r\nOrigin: null\r\n"), origin_verdict::refused},
      {"a file page", upgrade("Host: 127.0.0.1:81\r\nOrigin: file://\r\n"), origin_verdict::refused},
      {"another scheme", upgrade("Host: a.example\r\nOrigin: chrome-extension://a.example\r\n"),
       origin_verdict::refused},
      {"a scheme in capitals", upgrade("Host: a.example\r\nOrigin: HTTP://a.example\r\n"), origin_verdict::refused},
      {"differing only by case", upgrade("Host: a.example:81\r\nOrigin: http://A.example\r\n"),
       origin_verdict::refused},
      {"a trailing dot on the origin", upgrade("Host: a.example:81\r\nOrigin: http://a.example.\r\n"),
       origin_verdict::refused},
      {"a trailing dot on the Host", upgrade("Host: a.example.:81\r\nOrigin: http://a.example\r\n"),
       origin_verdict::refused},
      {"a host that only begins the same", upgrade("Host: a.example:81\r\nOrigin: http://a.example.evil\r\n"),
       origin_verdict::refused},
      {"a path after the host", upgrade("Host: a.example\r\nOrigin: http://a.example/\r\n"), origin_verdict::refused},
      {"a user part", upgrade("Host: a.example\r\nOrigin: http://evil@a.example\r\n"), origin_verdict::refused},
      {"an empty origin", upgrade("Host: a.example\r\nOrigin:\r\n"), origin_verdict::refused},
      {"an empty host in the origin", upgrade("Host: a.example\r\nOrigin: http://\r\n"), origin_verdict::refused},
      {"a port of letters", upgrade("Host: a.example\r\nOrigin: http://a.example:8o\r\n"), origin_verdict::refused},
      {"a port of six digits", upgrade("Host: a.example\r\nOrigin: http://a.example:123456\r\n"),
       origin_verdict::refused},
      {"an unclosed IPv6 literal", upgrade("Host: [::1]:81\r\nOrigin: http://[::1\r\n"), origin_verdict::refused},
      {"two Origin headers", upgrade("Host: a.example\r\nOrigin: http://a.example\r\nOrigin: http://a.example\r\n"),
       origin_verdict::refused},
      {"Origin and Sec-WebSocket-Origin",
       upgrade("Host: a.example\r\nOrigin: http://a.example\r\nSec-WebSocket-Origin: http://a.example\r\n"),
       origin_verdict::refused},
      {"an Origin without Host", upgrade("Origin: http://a.example\r\n"), origin_verdict::refused},
      {"two Host headers", upgrade("Host: a.example\r\nHost: b.example\r\nOrigin: http://a.example\r\n"),
       origin_verdict::refused},
      {"a folded Origin", upgrade("Host: a.example\r\nOrigin: http://a.example\r\n .evil\r\n"),
       origin_verdict::refused},
      {"a control byte in the origin", upgrade(std::string("Host: a\r\nOrigin: http://a\x01\r\n")),
       origin_verdict::refused},
      {"a NUL in the origin", upgrade("Host: a\r\nOrigin: http://a\0b\r\n"s), origin_verdict::refused},
      {"Origin after the header block is not one",
       "GET / HTTP/1.1\r\nHost: a\r\n\r\nOrigin: http://evil.example\r\n", origin_verdict::no_origin},
      {"Origin as part of another name is not one", upgrade("Host: a\r\nX-Origin: http://evil.example\r\n"),
       origin_verdict::no_origin},
  };
  for (const origin_case& c : cases) EXPECT_EQ(judge(c.request).verdict, c.expected) << c.what;
}

// Every prefix of a request is judged without reading past it, and an Origin is never let in
// on a cut that lost its Host or part of its name.
TEST(origin, every_cut_of_a_request) {
  const std::string request = upgrade("Origin: http://a.example\r\nHost: a.example:81\r\n");
  for (size_t n = 0; n <= request.size(); ++n) {
    const origin_result r = judge(request.substr(0, n));
    const bool has_host = request.substr(0, n).find("Host: a.example") != std::string::npos;
    if (r.verdict == origin_verdict::same_host) {
      EXPECT_TRUE(has_host) << n;
    }
  }
  EXPECT_EQ(judge("").verdict, origin_verdict::no_origin);
  EXPECT_EQ(judge("Origin: http://a\r\n").verdict, origin_verdict::no_origin);  // no header lines
}

TEST(origin, the_origin_is_given_as_sent) {
  const origin_result r = judge(upgrade("Host: a\r\nOrigin:   https://evil.example \r\n"));
  ASSERT_EQ(r.verdict, origin_verdict::refused);
  EXPECT_EQ(std::string(r.origin, static_cast<size_t>(r.origin_length)), "https://evil.example");
}

TEST(origin, refusal_answer_and_log_line) {
  EXPECT_STREQ(forbidden_response, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(forbidden_response_length(), static_cast<int32_t>(std::strlen(forbidden_response)));

  char line[1024];
  origin_result r = judge(upgrade("Host: a\r\nOrigin: https://evil.example\r\n"));
  ASSERT_GT(origin_refusal_line(r, line, sizeof line), 0);
  EXPECT_STREQ(line, "!! upgrade refused (403 Forbidden): origin \"https://evil.example\" is not a page of this host\n");

  // A NUL in the origin is written out rather than ending the text; a long one is cut.
  r = judge(upgrade("Host: a\r\nOrigin: http://a\0b\r\n"s));
  ASSERT_GT(origin_refusal_line(r, line, sizeof line), 0);
  EXPECT_NE(std::strstr(line, "\"http://a\\x00b\""), nullptr) << line;
  r = judge(upgrade("Host: a\r\nOrigin: http://" + std::string(900, 'e') + "\r\n"));
  const int32_t n = origin_refusal_line(r, line, sizeof line);
  ASSERT_GT(n, 0);
  EXPECT_LT(n, 400);
  EXPECT_NE(std::strstr(line, "eee...\""), nullptr);
  EXPECT_EQ(origin_refusal_line(r, line, 16), -1);  // too small a buffer: nothing half-written is used
}

}  // namespace
