// tests/support/ws_frames.h -- WebSocket frames as clients write them, for the codec and loop tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ws_frames {

using bytes = std::vector<uint8_t>;

// An RFC 6455 frame: `first` byte, the shortest length form unless `form` asks for 126 or 127
// (127 with `high_bytes` as the upper half of the length), the mask when `masked`.
inline bytes frame(uint8_t first, const std::string& payload, bool masked = true, int form = 0,
                   uint32_t high_bytes = 0, const uint8_t key[4] = nullptr) {
  static const uint8_t default_key[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (!key) key = default_key;
  bytes f{first};
  uint8_t mask = masked ? 0x80 : 0;
  size_t n = payload.size();
  if (form == 0 && n < 126) {
    f.push_back(static_cast<uint8_t>(mask | n));
  } else if (form == 126 || (form == 0 && n <= 0xFFFF)) {
    f.insert(f.end(), {static_cast<uint8_t>(mask | 126), uint8_t(n >> 8), uint8_t(n)});
  } else {
    f.insert(f.end(), {static_cast<uint8_t>(mask | 127), uint8_t(high_bytes >> 24), uint8_t(high_bytes >> 16),
                       uint8_t(high_bytes >> 8), uint8_t(high_bytes), uint8_t(n >> 24), uint8_t(n >> 16),
                       uint8_t(n >> 8), uint8_t(n)});
  }
  if (masked) f.insert(f.end(), key, key + 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(payload[i]) ^ (masked ? key[i % 4] : 0));
  return f;
}

// A masked text frame.
inline bytes text(const std::string& payload) { return frame(0x81, payload); }

// A hybi-00 frame: 0x00, the payload, 0xFF.
inline bytes hybi00(const std::string& payload) {
  bytes f(payload.size() + 2, 0x00);
  std::memcpy(f.data() + 1, payload.data(), payload.size());
  f.back() = 0xFF;
  return f;
}

inline bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The server's acknowledgement as it reaches the client.
inline const bytes ok_frame{0x81, 0x04, 'O', 'K', '\r', '\n'};

}  // namespace ws_frames
