// websocket/handshake.cpp -- the opening handshake (RFC 6455 and hybi-00) and base64.
//
// The request is parsed where it lies and never read past its `length` bytes, although the
// caller keeps a NUL at request[length] for the header search. The response is built in the
// caller's fixed buffer of c_header_server_size bytes.
#include <cstring>

#include "console/log.h"
#include "websocket/q_ws.h"

namespace {

constexpr char key_header[] = "Sec-WebSocket-Key:";
constexpr char rfc6455_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char protocol_header[] = "Sec-WebSocket-Protocol:";
constexpr char protocol_line[] = "Sec-WebSocket-Protocol: ";
constexpr char header_block_end[] = "\r\n\r\n";
constexpr char rfc6455_template[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: %s\r\n\r\n";

constexpr char key1_header[] = "Sec-WebSocket-Key1:";
constexpr char key2_header[] = "Sec-WebSocket-Key2:";
constexpr char origin_header[] = "Origin:";
constexpr char host_header[] = "Host:";
constexpr char hybi00_template[] =
    "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Origin: %s\r\nSec-WebSocket-Location: ws://%s/\r\n"
    "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";

constexpr int32_t alg_md5 = 2;
constexpr int32_t alg_sha1 = 3;
constexpr int32_t sha1_digest_bytes = 20;
constexpr int32_t hybi00_text_size = 128;   // each hybi-00 value: at most 127 bytes and a NUL
constexpr int32_t hybi00_key_bytes = 8;     // the key bytes after the header block
constexpr int32_t hybi00_challenge_bytes = 16;
constexpr int32_t md5_digest_bytes = 16;

constexpr int32_t text_length(const char* text) { return static_cast<int32_t>(std::char_traits<char>::length(text)); }

// A byte that ends a token or is skipped before a value: blanks, controls and every byte with
// the high bit set (the bytes taken as signed are at most 0x20).
bool is_separator(char c) { return static_cast<signed char>(c) <= 0x20; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first occurrence of `name` in the NUL-terminated `text`, letters compared without regard
// to case: header names are case-insensitive (RFC 7230), and clients differ in how they write
// them ("sec-websocket-key", "Sec-Websocket-Key"). Null when it does not occur.
const char* find_name(const char* text, const char* name) {
  for (const char* t = text; *t; ++t) {
    size_t i = 0;
    while (name[i] && t[i] && lower(t[i]) == lower(name[i])) ++i;
    if (!name[i]) return t;
  }
  return nullptr;
}

// The value of the first header named `name` in the NUL-terminated request: past the first ':'
// after the name, past separators; `end` when the value is empty at the end of the request.
// Null when the name does not occur.
const char* header_value(const char* request, const char* end, const char* name) {
  const char* p = find_name(request, name);
  if (!p) return nullptr;
  while (p < end && *p != ':') ++p;
  if (p < end) ++p;
  while (p < end && is_separator(*p)) ++p;
  return p;
}

// The run of bytes from `value` up to a separator (or, when `stop_at_comma`, a ','), or the end.
int32_t token_length(const char* value, const char* end, bool stop_at_comma) {
  const char* p = value;
  if (p < end) ++p;  // the value's first byte always belongs to it
  while (p < end && !is_separator(*p) && !(stop_at_comma && *p == ',')) ++p;
  return static_cast<int32_t>(p - value);
}

// Copies the bytes from `value` up to the first CR or the end into `text` (hybi00_text_size);
// false when they do not fit.
bool copy_line(const char* value, const char* end, char* text) {
  int32_t n = 0;
  for (const char* p = value; p < end && *p != '\r'; ++p) {
    if (n + 1 >= hybi00_text_size) return false;
    text[n++] = *p;
  }
  text[n] = '\0';
  return true;
}

// A hybi-00 key: its blanks are counted and its digits read as an unsigned decimal number that
// saturates at 2^32 - 1, as the C library's strtoul does on a system with 32-bit longs.
struct hybi00_key {
  uint32_t blanks = 0;
  uint32_t number = 0;
};

bool read_key(const char* value, const char* end, hybi00_key* key) {
  int32_t digits = 0;
  uint64_t number = 0;
  for (const char* p = value; p < end && *p != '\r'; ++p) {
    if (*p == ' ') {
      ++key->blanks;
    } else if (*p >= '0' && *p <= '9') {
      if (++digits >= hybi00_text_size) return false;  // the digit string would not fit its buffer
      number = number * 10 + static_cast<uint64_t>(*p - '0');
      if (number > 0xFFFFFFFFull) number = 0x100000000ull;  // stays beyond 32 bits from here on
    }
  }
  key->number = number > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(number);
  return true;
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Bytes after the end of the header block, or -1 when the block has no end within the request.
int32_t bytes_after_header_block(const char* request, const char* end) {
  int32_t n = static_cast<int32_t>(end - request);
  int32_t m = text_length(header_block_end);
  for (int32_t i = 0; i + m <= n; ++i)
    if (std::memcmp(request + i, header_block_end, static_cast<size_t>(m)) == 0) return n - (i + m);
  return -1;
}

}  // namespace

int32_t base64_encode(const uint8_t* data, int32_t count, char* text) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int32_t n = 0;
  for (int32_t i = 0; i < count; i += 3) {
    uint32_t group = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < count) group |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < count) group |= data[i + 2];
    text[n++] = alphabet[(group >> 18) & 63];
    text[n++] = alphabet[(group >> 12) & 63];
    text[n++] = i + 1 < count ? alphabet[(group >> 6) & 63] : '=';
    text[n++] = i + 2 < count ? alphabet[group & 63] : '=';
  }
  text[n] = '\0';
  return n;
}

int32_t Q_WS::upgrade(char* request, int32_t length, char* c_header_server) {
  const char* end = request + length;
  const char* key = header_value(request, end, key_header);
  if (!key) return upgrade_hybi00(request, length, c_header_server);
  version = 13;
  int32_t key_length = token_length(key, end, false);

  // The accept value is only defined when every hashing step succeeded.
  char accept[4 * ((sha1_digest_bytes + 2) / 3) + 1];
  crypt.init(alg_sha1);
  if (!crypt.ready) return 0;
  if (crypt.hash(key, static_cast<uint32_t>(key_length)) != 0) return 0;
  if (crypt.hash(rfc6455_guid, static_cast<uint32_t>(text_length(rfc6455_guid))) != 0) return 0;
  if (crypt.finish() != 0) return 0;
  if (crypt.txt_length != static_cast<uint32_t>(sha1_digest_bytes)) return 0;
  base64_encode(crypt.txt_hashes[0], static_cast<int32_t>(crypt.txt_length), accept);
  crypt.destroy();

  const char* protocol = header_value(request, end, protocol_header);
  int32_t rc = format_bounded(c_header_server, c_header_server_size, rfc6455_template, accept);
  if (!protocol || rc < 0) return rc;

  // Only the first name of a list is echoed, patched over the template's final line break.
  int32_t t = token_length(protocol, end, true);
  if (t == 0) return rc;  // an empty value at the very end: nothing to echo
  if (rc + t + 27 >= static_cast<int32_t>(c_header_server_size)) return rc;
  char* p = c_header_server + rc - 2;
  std::memcpy(p, protocol_line, sizeof protocol_line - 1);
  p += sizeof protocol_line - 1;
  std::memcpy(p, protocol, static_cast<size_t>(t));
  p += t;
  std::memcpy(p, header_block_end, sizeof header_block_end);  // with its NUL
  return rc + 26 + t;
}

int32_t Q_WS::upgrade_hybi00(char* request, int32_t length, char* c_header_server) {
  const char* end = request + length;
  const char* key1 = header_value(request, end, key1_header);
  const char* key2 = header_value(request, end, key2_header);
  const char* origin_value = header_value(request, end, origin_header);
  const char* host_value = header_value(request, end, host_header);
  if (!key1 || !key2 || !origin_value || !host_value) return 0;

  // A value that its buffer cannot hold fails the handshake rather than go on cut.
  char origin[hybi00_text_size];
  char host[hybi00_text_size];
  if (!copy_line(origin_value, end, origin) || !copy_line(host_value, end, host)) return 0;
  hybi00_key k1, k2;
  if (!read_key(key1, end, &k1) || !read_key(key2, end, &k2)) return 0;
  if (k1.blanks == 0 || k2.blanks == 0) return 0;

  // The eight key bytes follow the header block; without them there is nothing to answer.
  if (bytes_after_header_block(request, end) < hybi00_key_bytes) return 0;
  uint8_t challenge[hybi00_challenge_bytes];
  put_be32(challenge, k1.number / k1.blanks);
  put_be32(challenge + 4, k2.number / k2.blanks);
  std::memcpy(challenge + 8, end - hybi00_key_bytes, hybi00_key_bytes);

  uint8_t digest[md5_digest_bytes];
  crypt.init(alg_md5);
  if (!crypt.ready) return 0;
  if (crypt.hash(challenge, sizeof challenge) != 0) return 0;
  if (crypt.finish() != 0) return 0;
  if (crypt.txt_length != static_cast<uint32_t>(md5_digest_bytes)) return 0;
  std::memcpy(digest, crypt.txt_hashes[0], sizeof digest);
  crypt.destroy();

  version = 8;
  int32_t rc = format_bounded(c_header_server, c_header_server_size, hybi00_template, origin, host);
  if (rc < 0) return 0;
  if (rc + md5_digest_bytes + 1 > static_cast<int32_t>(c_header_server_size)) return 0;
  std::memcpy(c_header_server + rc, digest, sizeof digest);
  c_header_server[rc + md5_digest_bytes] = '\0';
  return rc + md5_digest_bytes;
}
