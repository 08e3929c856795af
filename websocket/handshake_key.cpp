// websocket/handshake_key.cpp -- the pairing key: made, taken from a request, compared, throttled.
#include "websocket/handshake_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

pairing_config pairing;

namespace {

constexpr int32_t key_bytes = pairing_key_digits / 2;
constexpr char hex_digits[] = "0123456789abcdef";
constexpr char key_parameter[] = "key=";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

int32_t make_pairing_key(char* key) {
  unsigned char bits[key_bytes];
  if (RAND_bytes(bits, sizeof bits) != 1) return -1;
  for (int32_t i = 0; i < key_bytes; ++i) {
    key[2 * i] = hex_digits[bits[i] >> 4];
    key[2 * i + 1] = hex_digits[bits[i] & 15];
  }
  key[pairing_key_digits] = '\0';
  OPENSSL_cleanse(bits, sizeof bits);
  return 0;
}

bool is_pairing_key(const char* text) {
  for (int32_t i = 0; i < pairing_key_digits; ++i)
    if (!is_lower_hex(text[i])) return false;
  return text[pairing_key_digits] == '\0';
}

presented_key take_presented_key(char* request, int32_t length) {
  presented_key presented;
  const char* end = request + (length > 0 ? length : 0);
  // The request target: after the method's blank, up to the next blank or the line's end.
  char* p = request;
  while (p < end && *p != ' ' && *p != '\r' && *p != '\n') ++p;
  if (p == end || *p != ' ') return presented;
  ++p;
  while (p < end && *p != '?' && *p != ' ' && *p != '\r' && *p != '\n' && *p != '#') ++p;
  if (p == end || *p != '?') return presented;
  ++p;
  const size_t name_length = sizeof key_parameter - 1;
  // Parameters separated by '&'; the first one named "key" counts.
  while (p < end && *p != ' ' && *p != '\r' && *p != '\n' && *p != '#') {
    char* parameter = p;
    while (p < end && *p != '&' && *p != ' ' && *p != '\r' && *p != '\n' && *p != '#') ++p;
    if (static_cast<size_t>(p - parameter) >= name_length &&
        std::memcmp(parameter, key_parameter, name_length) == 0) {
      char* value = parameter + name_length;
      presented.found = 1;
      presented.length = static_cast<int32_t>(p - value);
      const int32_t kept = presented.length < pairing_key_digits ? presented.length : pairing_key_digits;
      std::memcpy(presented.text, value, static_cast<size_t>(kept));
      presented.text[kept] = '\0';
      std::memset(value, '*', static_cast<size_t>(p - value));
      return presented;
    }
    if (p < end && *p == '&') ++p;
  }
  return presented;
}

bool key_matches(const presented_key& presented, const char* expected) {
  // The text is padded to the key's length, so that every compare reads as many bytes.
  char padded[pairing_key_digits] = {};
  std::memcpy(padded, presented.text, static_cast<size_t>(presented.length < pairing_key_digits ? presented.length : pairing_key_digits));
  const bool same = CRYPTO_memcmp(padded, expected, pairing_key_digits) == 0;
  OPENSSL_cleanse(padded, sizeof padded);
  return same && presented.found && presented.length == pairing_key_digits && is_pairing_key(expected);
}

key_throttle::entry* key_throttle::find(uint32_t addr_be) {
  for (entry& e : entries_)
    if (e.used && e.addr == addr_be) return &e;
  return nullptr;
}

bool key_throttle::may_try(uint32_t addr_be, int64_t now_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  const entry* e = find(addr_be);
  return !e || e->wrong < wrong_keys_allowed || now_ms - e->last >= pause_ms;
}

void key_throttle::record(uint32_t addr_be, bool right, int64_t now_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  entry* e = find(addr_be);
  if (right) {
    if (e) *e = entry{};
    return;
  }
  if (!e) {
    // A free entry, or the one whose last wrong key is oldest.
    e = &entries_[0];
    for (entry& candidate : entries_) {
      if (!candidate.used) {
        e = &candidate;
        break;
      }
      if (candidate.last < e->last) e = &candidate;
    }
    *e = entry{};
    e->used = 1;
    e->addr = addr_be;
  }
  ++e->wrong;
  e->last = now_ms;
}
