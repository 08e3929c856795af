// tests/websocket_handshake_test.cpp -- the opening handshake in both generations, and base64.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "websocket/q_ws.h"

namespace {

const std::string rfc6455_sample =
    "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://example.com\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

const std::string rfc6455_response =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// The sample of the hybi-00 draft, with its eight key bytes after the header block.
const std::string hybi00_sample =
    "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
    "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
    "Origin: http://example.com\r\n\r\n^n:ds[4U";

std::string hybi00_text(const std::string& origin, const std::string& host) {
  return "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Origin: " + origin + "\r\nSec-WebSocket-Location: ws://" + host +
         "/\r\nSec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";
}

std::string digest_of(const char* name, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_get_digestbyname(name), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string accept_of(const std::string& key) {
  std::string d = digest_of("SHA1", key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  char text[64];
  base64_encode(reinterpret_cast<const uint8_t*>(d.data()), static_cast<int32_t>(d.size()), text);
  return text;
}

std::string be32(uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  return std::string(b, 4);
}

// The request is placed so that its NUL is the last readable byte before an inaccessible page:
// any read past request[length] faults.
class guarded_request {
 public:
  explicit guarded_request(const std::string& text) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t pages = (text.size() + 1 + page_ - 1) / page_ + 1;
    size_ = pages * page_;
    base_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + size_ - page_, page_, PROT_NONE);
    data_ = base_ + size_ - page_ - (text.size() + 1);
    std::memcpy(data_, text.data(), text.size());
    data_[text.size()] = '\0';
    length_ = static_cast<int32_t>(text.size());
  }
  ~guarded_request() { munmap(base_, size_); }
  char* data() { return data_; }
  int32_t length() const { return length_; }

 private:
  size_t page_ = 0, size_ = 0;
  char* base_ = nullptr;
  char* data_ = nullptr;
  int32_t length_ = 0;
};

struct answer {
  int32_t result;
  std::string response;  // the result's bytes of the response buffer
  int32_t version;
};

answer upgrade(const std::string& request) {
  Q_WS ws;
  guarded_request r(request);
  char out[c_header_server_size];
  std::memset(out, 0x55, sizeof out);
  int32_t n = ws.upgrade(r.data(), r.length(), out);
  answer a{n, n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string(), ws.version.load()};
  if (n > 0) {
    EXPECT_EQ(out[n], '\0') << "the response is NUL-terminated";
  }
  ws.crypt.destroy();
  return a;
}

TEST(websocket_handshake, rfc6455_sample_gives_the_exact_response) {
  answer a = upgrade(rfc6455_sample);
  EXPECT_EQ(a.result, 129);
  EXPECT_EQ(a.response, rfc6455_response);
  EXPECT_EQ(a.version, 13);
}

TEST(websocket_handshake, first_offered_subprotocol_is_echoed) {
  std::string request = rfc6455_sample;
  request.insert(request.size() - 2, "Sec-WebSocket-Protocol: chat, superchat\r\n");
  answer a = upgrade(request);
  EXPECT_EQ(a.result, 129 + 30);
  EXPECT_EQ(a.response, rfc6455_response.substr(0, 127) + "Sec-WebSocket-Protocol: chat\r\n\r\n");
}

// Header names are case-insensitive: each client's spelling gets the same response, byte for
// byte, subprotocol included.
TEST(websocket_handshake, header_names_in_any_case_give_the_same_response) {
  struct {
    const char* what;
    std::string key_name;
    std::string protocol_name;
  } cases[] = {
      {"as the template writes it", "Sec-WebSocket-Key", "Sec-WebSocket-Protocol"},
      {"all lower case (Node's built-in WebSocket)", "sec-websocket-key", "sec-websocket-protocol"},
      {"capitalised words (python3-tornado, Go)", "Sec-Websocket-Key", "Sec-Websocket-Protocol"},
      {"all upper case", "SEC-WEBSOCKET-KEY", "SEC-WEBSOCKET-PROTOCOL"},
  };
  for (auto& c : cases) {
    std::string request = "GET /chat HTTP/1.1\r\nhost: server.example.com\r\nupgrade: websocket\r\n" +
                          c.key_name + ": dGhlIHNhbXBsZSBub25jZQ==\r\n" + c.protocol_name +
                          ": chat, superchat\r\n\r\n";
    answer a = upgrade(request);
    EXPECT_EQ(a.result, 129 + 30) << c.what;
    EXPECT_EQ(a.response, rfc6455_response.substr(0, 127) + "Sec-WebSocket-Protocol: chat\r\n\r\n") << c.what;
    EXPECT_EQ(a.version, 13) << c.what;
  }
  // hybi-00's four headers too.
  std::string hybi00_lower = hybi00_sample;
  for (const char* name : {"Host:", "Origin:", "Sec-WebSocket-Key1:", "Sec-WebSocket-Key2:"}) {
    size_t at = hybi00_lower.find(name);
    for (size_t i = at; hybi00_lower[i] != ':'; ++i) hybi00_lower[i] = static_cast<char>(std::tolower(hybi00_lower[i]));
  }
  answer lower = upgrade(hybi00_lower);
  answer sample = upgrade(hybi00_sample);
  EXPECT_EQ(lower.result, sample.result);
  EXPECT_EQ(lower.response, sample.response);
  EXPECT_EQ(lower.version, 8);
}

TEST(websocket_handshake, requests_answered_with_nothing) {
  struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"no headers at all", "GET / HTTP/1.1\r\n\r\n"},
      {"hybi-00 without Origin", "GET / HTTP/1.1\r\nHost: a\r\nSec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\n\r\n12345678"},
      {"hybi-00 key without blanks", "GET / HTTP/1.1\r\nHost: a\r\nOrigin: b\r\nSec-WebSocket-Key1: 12\r\nSec-WebSocket-Key2: 3 4\r\n\r\n12345678"},
      // The eight key bytes must follow the header block; the bytes before it are not a key.
      {"hybi-00 with 7 key bytes", "GET / HTTP/1.1\r\nHost: a\r\nOrigin: b\r\nSec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\n\r\n1234567"},
      {"hybi-00 with no header block end", "GET / HTTP/1.1\r\nHost: a\r\nOrigin: b\r\nSec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\n12345678"},
      {"hybi-00 Origin of 128 bytes", "GET / HTTP/1.1\r\nHost: a\r\nOrigin: " + std::string(128, 'o') + "\r\nSec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\n\r\n12345678"},
      {"hybi-00 Host of 128 bytes", "GET / HTTP/1.1\r\nHost: " + std::string(128, 'h') + "\r\nOrigin: b\r\nSec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\n\r\n12345678"},
      {"hybi-00 key of 128 digits", "GET / HTTP/1.1\r\nHost: a\r\nOrigin: b\r\nSec-WebSocket-Key1: 1 " + std::string(127, '1') + "\r\nSec-WebSocket-Key2: 3 4\r\n\r\n12345678"},
      {"hybi-00 key at the very end", "GET / HTTP/1.1\r\nHost: a\r\nOrigin: b\r\nSec-WebSocket-Key2: 3 4\r\nSec-WebSocket-Key1: 1 2"},
  };
  for (auto& c : cases) {
    answer a = upgrade(c.request);
    EXPECT_EQ(a.result, 0) << c.what;
    EXPECT_EQ(a.version, 0) << c.what;
  }
}

TEST(websocket_handshake, hybi00_sample_gets_its_16_byte_answer) {
  answer a = upgrade(hybi00_sample);
  std::string text = hybi00_text("http://example.com", "example.com");
  ASSERT_EQ(a.result, static_cast<int32_t>(text.size()) + 16);
  EXPECT_EQ(a.response.substr(0, text.size()), text);
  EXPECT_EQ(a.response.substr(text.size()), "8jKS'y:G*Co,Wxa-");
  EXPECT_EQ(a.version, 8);
}

TEST(websocket_handshake, hybi00_key_arithmetic) {
  struct {
    const char* what;
    std::string key1, key2;
    uint32_t n1, n2;
  } cases[] = {
      {"remainder dropped", "1 0", "7  ", 10 / 1, 7 / 2},
      {"beyond 32 bits saturates before the division", "99999999999 ", "4294967296  ", 0xFFFFFFFFu, 0xFFFFFFFFu / 2},
      {"no digits read as 0", "ab c", "x 5", 0, 5},
      {"other bytes ignored, digits kept in order", "1a2 b3", "%9 9", 123, 99},
      {"127 digits still fit", std::string(127, '0') + " ", "1 ", 0, 1},
  };
  for (auto& c : cases) {
    std::string request = "GET / HTTP/1.1\r\nHost: h.example\r\nOrigin: http://o.example  \r\nSec-WebSocket-Key1: " +
                          c.key1 + "\r\nSec-WebSocket-Key2: " + c.key2 + "\r\n\r\nABCDEFGH";
    answer a = upgrade(request);
    std::string text = hybi00_text("http://o.example  ", "h.example");  // trailing blanks kept
    ASSERT_EQ(a.result, static_cast<int32_t>(text.size()) + 16) << c.what;
    EXPECT_EQ(a.response.substr(0, text.size()), text) << c.what;
    EXPECT_EQ(a.response.substr(text.size()), digest_of("MD5", be32(c.n1) + be32(c.n2) + "ABCDEFGH")) << c.what;
  }
}

TEST(websocket_handshake, values_at_the_end_of_the_request_stay_inside_it) {
  // The key runs to the end of the request when nothing terminates it.
  answer a = upgrade("GET / HTTP/1.1\r\nSec-WebSocket-Key: abc");
  EXPECT_EQ(a.result, 129);
  EXPECT_NE(a.response.find("Sec-WebSocket-Accept: " + accept_of("abc") + "\r\n"), std::string::npos);

  // A key header whose value is empty at the very end: the key is empty, not the NUL after it.
  for (const char* tail : {"Sec-WebSocket-Key:", "Sec-WebSocket-Key:  \r\n"}) {
    a = upgrade(std::string("GET / HTTP/1.1\r\n") + tail);
    EXPECT_EQ(a.result, 129) << tail;
    EXPECT_NE(a.response.find(accept_of("")), std::string::npos) << tail;
  }

  // A name without its ':' is no header: the request falls to hybi-00, which does not answer it.
  EXPECT_EQ(upgrade("GET / HTTP/1.1\r\nSec-WebSocket-Key").result, 0);

  // A subprotocol value empty at the very end: nothing to echo.
  a = upgrade("GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\nSec-WebSocket-Protocol:");
  EXPECT_EQ(a.result, 129);
  // A subprotocol name that runs to the end of the request.
  a = upgrade("GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\nSec-WebSocket-Protocol: chat");
  EXPECT_EQ(a.result, 159);
  EXPECT_EQ(a.response.substr(127), "Sec-WebSocket-Protocol: chat\r\n\r\n");
}

TEST(websocket_handshake, subprotocol_patch_only_when_it_fits) {
  // rc + T + 27 < 2048 with rc = 129: T = 1891 is the longest name that is echoed.
  for (int32_t t : {1891, 1892}) {
    std::string request = "GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\nSec-WebSocket-Protocol: " +
                          std::string(static_cast<size_t>(t), 'p') + "\r\n\r\n";
    answer a = upgrade(request);
    if (t == 1891) {
      EXPECT_EQ(a.result, 129 + 26 + t);
    } else {
      EXPECT_EQ(a.result, 129);
      EXPECT_EQ(a.response.substr(125), "\r\n\r\n");
    }
  }
}

TEST(websocket_handshake, hybi00_values_up_to_127_bytes_pass) {
  std::string origin(127, 'o');
  std::string request = "GET / HTTP/1.1\r\nHost: h\r\nOrigin: " + origin +
                        "\r\nSec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\n\r\n12345678";
  answer a = upgrade(request);
  EXPECT_EQ(a.result, static_cast<int32_t>(hybi00_text(origin, "h").size()) + 16);
}

TEST(websocket_handshake, base64_vectors) {
  struct {
    const char* data;
    const char* text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (auto& c : cases) {
    char text[32];
    int32_t n = base64_encode(reinterpret_cast<const uint8_t*>(c.data), static_cast<int32_t>(std::strlen(c.data)), text);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(n, static_cast<int32_t>(std::strlen(c.text)));
  }
  char text[4] = "xyz";
  EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t*>("abc"), -1, text), 0);
  EXPECT_STREQ(text, "");
}

}  // namespace
