// Requests for the touchpad page and their answers, without a socket: what a first read asks
// for, whole and cut at every byte, and the status, type, length and headers of each answer.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/page.h"
#include "server/page_link.h"

namespace {

constexpr int32_t head_size = 2048;

page_request kind(const std::string& r) { return page_request_kind(r.c_str(), static_cast<int32_t>(r.size())); }

struct answer {
  page_answer a;
  std::string head;
  std::string body;
};

answer respond(const std::string& r, bool filled = false) {
  answer out;
  char head[head_size];
  out.a = page_respond(r.c_str(), static_cast<int32_t>(r.size()), filled, head, head_size);
  if (out.a.head_length > 0) out.head.assign(head, static_cast<size_t>(out.a.head_length));
  if (out.a.body) out.body.assign(reinterpret_cast<const char*>(out.a.body), out.a.body_length);
  return out;
}

std::string header(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const size_t from = at + 4 + name.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

std::string web_file(const char* name) {
  std::ifstream f(std::string(Q_SOURCE_DIR) + "/web/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

const std::string page_get = "GET / HTTP/1.1\r\nHost: 192.168.1.20:81\r\nAccept: */*\r\n\r\n";
const std::string upgrade = "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

TEST(server_page, what_a_first_read_asks_for) {
  struct {
    const char* what;
    std::string request;
    page_request expected;
  } cases[] = {
      {"a browser's GET", page_get, page_request::complete},
      {"a HEAD", "HEAD /app.js HTTP/1.1\r\nHost: a\r\n\r\n", page_request::complete},
      {"a GET whose header block has not ended", "GET / HTTP/1.1\r\nHost: a\r\n", page_request::incomplete},
      {"a request line alone", "GET / HTTP/1.1", page_request::incomplete},
      {"an RFC 6455 upgrade", upgrade, page_request::not_page},
      {"an upgrade whose key has not come yet", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n", page_request::not_page},
      {"an upgrade in another case", "GET / HTTP/1.1\r\nupgrade:  WebSocket \r\n\r\n", page_request::not_page},
      {"a key without the Upgrade header", "GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\n\r\n", page_request::not_page},
      {"a key in lower case", "GET / HTTP/1.1\r\nsec-websocket-key: abc\r\n\r\n", page_request::not_page},
      {"hybi-00 keys", "GET / HTTP/1.1\r\nSec-WebSocket-Key1: 1 2\r\n\r\n12345678", page_request::not_page},
      {"an Upgrade to something else", "GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n", page_request::complete},
      {"a POST", "POST / HTTP/1.1\r\n\r\n", page_request::not_page},
      {"a lower-case get", "get / HTTP/1.1\r\n\r\n", page_request::not_page},
      {"HEAD without its blank", "HEAD", page_request::not_page},
      {"nothing", "", page_request::not_page},
  };
  for (const auto& c : cases) EXPECT_EQ(kind(c.request), c.expected) << c.what;
}

TEST(server_page, a_request_cut_anywhere_is_never_complete_before_its_end) {
  for (const std::string& r : {page_get, std::string("HEAD /style.css HTTP/1.0\r\n\r\n")}) {
    for (size_t n = 5; n < r.size(); ++n) {
      std::string part = r.substr(0, n);
      EXPECT_EQ(kind(part), page_request::incomplete) << n;
    }
    EXPECT_EQ(kind(r), page_request::complete);
  }
  // An upgrade is known as such from the line that names it on.
  const size_t line = upgrade.find("Upgrade:");
  for (size_t n = upgrade.find("\r\n", line) + 2; n <= upgrade.size(); ++n)
    EXPECT_EQ(kind(upgrade.substr(0, n)), page_request::not_page) << n;
}

TEST(server_page, methods_a_plain_connection_may_begin_with) {
  EXPECT_TRUE(page_method_allowed("GET ", 4));
  EXPECT_TRUE(page_method_allowed("HEAD ", 5));
  EXPECT_FALSE(page_method_allowed("HEAD", 4));
  EXPECT_FALSE(page_method_allowed("GET", 3));
  EXPECT_FALSE(page_method_allowed("POST ", 5));
  EXPECT_FALSE(page_method_allowed("GET ", -1));
}

TEST(server_page, every_file_by_name_with_its_type_and_length) {
  ASSERT_GT(page_file_count, 0u);
  EXPECT_NE(page_find("index.html", 10), nullptr);
  struct {
    const char* path;
    const char* file;
    const char* type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/?from=qr", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/gestures.js#x", "gestures.js", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const std::string body = web_file(c.file);
    answer a = respond(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: h:81\r\n\r\n");
    EXPECT_EQ(a.a.status, 200) << c.path;
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.path;
    EXPECT_EQ(header(a.head, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header(a.head, "Content-Length"), std::to_string(body.size())) << c.path;
    EXPECT_EQ(a.body, body) << c.path;
  }
}

TEST(server_page, headers_of_every_answer) {
  answer a = respond(page_get);
  EXPECT_EQ(header(a.head, "Cache-Control"), "no-cache");
  EXPECT_EQ(header(a.head, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(a.head, "Connection"), "close");
  EXPECT_EQ(header(a.head, "Content-Security-Policy"),
            "default-src 'self'; connect-src 'self' ws://192.168.1.20:81 wss://192.168.1.20:81; "
            "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(a.head.substr(a.head.size() - 4), "\r\n\r\n");
  EXPECT_EQ(static_cast<int32_t>(a.head.size()), a.a.head_length);

  // A Host that is no host and port is not echoed: the policy keeps 'self' alone.
  for (const char* host : {"a b", "x;script-src *", "h\"", ""}) {
    answer b = respond(std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    EXPECT_EQ(b.a.status, 200) << host;
    EXPECT_NE(header(b.head, "Content-Security-Policy").find("connect-src 'self'; img-src"), std::string::npos)
        << host;
  }
  answer c = respond("GET / HTTP/1.1\r\nHost: " + std::string(256, 'h') + "\r\n\r\n");
  EXPECT_EQ(header(c.head, "Content-Security-Policy").find("ws://"), std::string::npos);
}

TEST(server_page, head_errors_and_bounds) {
  const std::string index = web_file("index.html");
  struct {
    const char* what;
    std::string request;
    bool filled;
    int32_t status;
    std::string body;
    std::string length;
  } cases[] = {
      {"HEAD: the length, no body", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", false, 200, "", std::to_string(index.size())},
      {"an unknown file", "GET /nope.js HTTP/1.1\r\n\r\n", false, 404, "404 Not Found\n", "14"},
      {"a path out of the folder", "GET /../index.html HTTP/1.1\r\n\r\n", false, 404, "404 Not Found\n", "14"},
      {"an absolute URL", "GET http://a/ HTTP/1.1\r\n\r\n", false, 400, "400 Bad Request\n", "16"},
      {"no version", "GET /\r\n\r\n", false, 400, "400 Bad Request\n", "16"},
      {"a request line beyond the region", "GET /" + std::string(200, 'a'), true, 414, "414 URI Too Long\n", "17"},
      {"headers beyond the region", "GET / HTTP/1.1\r\nX: " + std::string(200, 'b'), true, 431,
       "431 Request Header Fields Too Large\n", "36"},
      {"HEAD of an unknown file", "HEAD /x HTTP/1.1\r\n\r\n", false, 404, "", "14"},
  };
  for (const auto& c : cases) {
    answer a = respond(c.request, c.filled);
    EXPECT_EQ(a.a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    EXPECT_EQ(header(a.head, "Content-Length"), c.length) << c.what;
    EXPECT_EQ(header(a.head, "X-Content-Type-Options"), "nosniff") << c.what;
  }
}

TEST(server_page, a_head_that_does_not_fit_is_no_answer) {
  char small[64];
  page_answer a = page_respond(page_get.c_str(), static_cast<int32_t>(page_get.size()), false, small, sizeof small);
  EXPECT_EQ(a.head_length, -1);
}

TEST(server_page_link, the_qr_code_is_a_square_of_half_blocks_with_its_quiet_zone) {
  char text[16384];
  const int32_t n = page_qr_text("http://192.168.100.200:81/", text, sizeof text);
  ASSERT_GT(n, 0);
  ASSERT_EQ(static_cast<size_t>(n), std::strlen(text));
  // 26 bytes at level M: version 2, 25 modules, and two of quiet zone on each side.
  const size_t side = 25 + 4;
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), (side + 1) / 2);
  const std::string full = "\xE2\x96\x88", upper = "\xE2\x96\x80";
  for (const auto& line : lines) {
    size_t cells = 0;
    for (size_t i = 0; i < line.size(); i += line[i] == ' ' ? 1 : 3) ++cells;
    EXPECT_EQ(cells, side) << line;
  }
  std::string top;
  for (size_t i = 0; i < side; ++i) top += full;
  EXPECT_EQ(lines.front(), top) << "two light rows of quiet zone above";
  std::string bottom;
  for (size_t i = 0; i < side; ++i) bottom += upper;
  EXPECT_EQ(lines.back(), bottom) << "the last quiet row over the terminal's own background";
  EXPECT_EQ(page_qr_text("http://192.168.100.200:81/", text, 100), -1) << "too small a buffer";
}

}  // namespace
