// fuzz/upgrade.cpp -- the opening handshake, both generations, on any request text.
//
// The request lies in a buffer of exactly its length plus the caller's NUL, so a read past it
// traps. Checked besides: the request is left as it was; a positive result is a response of
// fewer than c_header_server_size bytes, NUL-terminated, of the generation `version` names;
// the RFC 6455 accept value is the base64 SHA-1 of the key the response was built from.
#include <openssl/sha.h>

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "websocket/q_ws.h"

namespace {

constexpr char rfc6455_status[] = "HTTP/1.1 101 Switching Protocols\r\n";
constexpr char hybi00_status[] = "HTTP/1.1 101 WebSocket Protocol Handshake\r\n";
constexpr char accept_line[] = "Sec-WebSocket-Accept: ";
constexpr char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t accept_chars = 28;
constexpr size_t md5_bytes = 16;

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Where `name` first occurs in the NUL-terminated `text`, letters compared without regard to
// case, as header names are; null when it does not.
const char* find_name(const char* text, const char* name) {
  size_t n = std::strlen(name);
  for (const char* t = text; *t; ++t)
    if (strncasecmp(t, name, n) == 0) return t;
  return nullptr;
}

// The key as a client would see it: the first "Sec-WebSocket-Key:" value in any case, trimmed of the
// separators (blanks, controls, bytes with the high bit set) before it, up to the next one.
std::string expected_key(const char* request, size_t length) {
  std::string text(request, length);
  size_t at = find_name(request, "Sec-WebSocket-Key:") - request;
  size_t p = text.find(':', at);
  p = p == std::string::npos ? length : p + 1;
  auto separator = [](char c) { return static_cast<signed char>(c) <= 0x20; };
  while (p < length && separator(text[p])) ++p;
  size_t q = p < length ? p + 1 : p;
  while (q < length && !separator(text[q])) ++q;
  return text.substr(p, q - p);
}

std::string accept_of(const std::string& key) {
  std::string both = key + guid;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(both.data()), both.size(), digest);
  char text[accept_chars + 1];
  base64_encode(digest, SHA_DIGEST_LENGTH, text);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // An allocation of exactly the request and the caller's NUL at request[length]: a vector's
  // spare capacity would lie between them and the end, where a read past the NUL goes unseen.
  std::unique_ptr<char[]> owned(new char[size + 1]);
  char* const request = owned.get();
  std::memcpy(request, data, size);
  request[size] = '\0';
  const std::string before(request, size + 1);
  char response[c_header_server_size];
  std::memset(response, 0x5A, sizeof response);

  Q_WS ws;
  int32_t length = static_cast<int32_t>(size);
  int32_t n = ws.upgrade(request, length, response);
  Q_FUZZ_CHECK(std::string(request, size + 1) == before, "the request was changed in place");

  // Whether the first header search can find the key: the search stops at the first NUL.
  bool has_key = find_name(request, "Sec-WebSocket-Key:") != nullptr;
  if (n > 0) {
    Q_FUZZ_CHECK(n < static_cast<int32_t>(c_header_server_size), "response of %d bytes", n);
    Q_FUZZ_CHECK(response[n] == '\0', "response not NUL-terminated at %d", n);
    int32_t v = ws.version.load();
    if (has_key) {
      Q_FUZZ_CHECK(v == 13, "RFC 6455 answer with version %d", v);
      Q_FUZZ_CHECK(static_cast<int32_t>(std::strlen(response)) == n, "text and length differ");
      Q_FUZZ_CHECK(starts_with(response, rfc6455_status), "status line");
      Q_FUZZ_CHECK(std::strcmp(response + n - 4, "\r\n\r\n") == 0, "header block not ended");
      const char* a = std::strstr(response, accept_line);
      Q_FUZZ_CHECK(a != nullptr, "no accept line");
      std::string value(a + std::strlen(accept_line), accept_chars);
      std::string want = accept_of(expected_key(request, size));
      Q_FUZZ_CHECK(value == want, "accept %s, expected %s", value.c_str(), want.c_str());
    } else {
      Q_FUZZ_CHECK(v == 8, "hybi-00 answer with version %d", v);
      Q_FUZZ_CHECK(n > static_cast<int32_t>(md5_bytes), "hybi-00 response of %d bytes", n);
      Q_FUZZ_CHECK(starts_with(response, hybi00_status), "status line");
      Q_FUZZ_CHECK(std::strlen(response) >= static_cast<size_t>(n) - md5_bytes,
                   "a NUL inside the response text");
      Q_FUZZ_CHECK(std::memcmp(response + n - md5_bytes - 4, "\r\n\r\n", 4) == 0,
                   "header block not ended before the digest");
    }
  }
  ws.crypt.destroy();
  return 0;
}
