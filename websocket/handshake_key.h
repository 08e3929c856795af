// websocket/handshake_key.h -- the pairing key: a secret the phone's page got from the QR code,
// which every upgrade must present (as the "key" parameter of its request line's query) when
// pairing is on. Its making, the look for it in a request, the compare and the throttle of
// wrong keys.
#pragma once
#include <cstdint>
#include <mutex>

// 128 random bits as 32 lowercase hexadecimal digits.
constexpr int32_t pairing_key_digits = 32;

// Set by the configuration at start, before any reader runs; read by the readers.
struct pairing_config {
  uint8_t on = 0;
  char key[pairing_key_digits + 1] = {};
};
extern pairing_config pairing;

// A new key from OpenSSL's random generator into `key` (pairing_key_digits and a NUL): 0, or -1
// when the generator fails.
int32_t make_pairing_key(char* key);
// Whether `text` (NUL-terminated) is a key as make_pairing_key writes them.
bool is_pairing_key(const char* text);

// The key a request presents: the value of the "key" parameter in the query of its request line.
struct presented_key {
  uint8_t found = 0;
  char text[pairing_key_digits + 1] = {};  // up to pairing_key_digits bytes of it, NUL-terminated
  int32_t length = 0;                      // its whole length, which may be longer
};

// Looks for the key in the request text at `request` (`length` bytes, nothing past them read),
// copies it out and overwrites it in the request with '*', so that the request can be logged
// without it.
presented_key take_presented_key(char* request, int32_t length);

// Whether the presented key is `expected` (a key as make_pairing_key writes them; any other
// text matches nothing): every byte is compared
// whatever the first difference (CRYPTO_memcmp), so that the time taken tells nothing of where
// a guess goes wrong.
bool key_matches(const presented_key& presented, const char* expected);

// Wrong keys by client address: after wrong_keys_allowed of them, an address may try once a
// second only; a right key forgets its count. The clock is the caller's (milliseconds), so that
// tests drive it by hand. Any thread.
class key_throttle {
 public:
  static constexpr uint32_t wrong_keys_allowed = 5;
  static constexpr int64_t pause_ms = 1000;
  static constexpr int32_t addresses = 256;  // the addresses remembered; the oldest makes room

  // False when the address must wait before it may try again.
  bool may_try(uint32_t addr_be, int64_t now_ms);
  // The outcome of a try that was allowed.
  void record(uint32_t addr_be, bool right, int64_t now_ms);

 private:
  struct entry {
    uint32_t addr = 0;
    uint32_t wrong = 0;
    int64_t last = 0;
    uint8_t used = 0;
  };
  entry* find(uint32_t addr_be);
  std::mutex lock_;
  entry entries_[addresses];
};
