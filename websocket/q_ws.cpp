// websocket/q_ws.cpp -- the frame codec of the endpoint: decoding in place, sending, the opcode.
#include <cstring>

#include "platform/sync.h"
#include "websocket/q_ws.h"

namespace {

// RFC 6455 first and second header bytes.
constexpr uint8_t fin_bit = 0x80;
constexpr uint8_t rsv_bits = 0x70;
constexpr uint8_t opcode_bits = 0x0F;
constexpr uint8_t mask_bit = 0x80;
constexpr uint8_t length_bits = 0x7F;
constexpr uint8_t length_16 = 126;  // a 16-bit length follows
constexpr uint8_t length_64 = 127;  // a 64-bit length follows
constexpr uint8_t opcode_continuation = 0;
constexpr uint8_t opcode_last_data = 2;  // text 1 and binary 2 are the data frames
constexpr uint8_t final_close = 0x88;    // FIN and the close opcode
constexpr int32_t mask_bytes = 4;

constexpr uint8_t close_frame_first = 0x88;
constexpr uint8_t close_code_length = 2;

// hybi-00 frame delimiters.
constexpr uint8_t hybi00_begin = 0x00;
constexpr uint8_t hybi00_end = 0xFF;

// Room for the longest unmasked RFC 6455 header (2 + 8) before the payload.
constexpr int32_t rfc6455_headroom = 10;
constexpr int32_t in_place_last = 16;  // a message already 10 to 16 bytes in is sent in place
constexpr int32_t hybi00_headroom = 1;

constexpr int32_t closed_result = decrypt_closed;
constexpr int32_t version_rfc6455 = 13;
constexpr uint8_t control_bit = 0x08;  // opcodes 8 to 15 are control frames

constexpr int32_t opcode_text = 1;
constexpr int32_t opcode_binary = 2;

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// XORs the payload with the key, eight bytes at a time over its whole 8-byte words, then byte
// by byte. Every word starts at a multiple of 4 from the payload, so byte i meets key[i % 4].
void unmask(uint8_t* payload, uint32_t length, const uint8_t* key) {
  uint64_t key64;
  std::memcpy(&key64, key, mask_bytes);
  std::memcpy(reinterpret_cast<uint8_t*>(&key64) + mask_bytes, key, mask_bytes);
  uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, payload + i, 8);
    word ^= key64;
    std::memcpy(payload + i, &word, 8);
  }
  for (; i < length; ++i) payload[i] ^= key[i % mask_bytes];
}

}  // namespace

int32_t Q_WS::decrypt(uint8_t* buffer, int32_t length, uint8_t** out) {
  int32_t v = version.load();
  if (v == 0) return closed_result;
  // Nothing of an earlier frame's size stays behind, not even from the slot's last connection.
  frame_size = 0;

  if (v < version_rfc6455) {
    incomplete = 0;
    more = 0;
    // An empty input is closed before its first byte is looked at: that byte is not in hand.
    if (length <= 0) {
      version = 0;
      return closed_result;
    }
    if (buffer[0] != hybi00_begin) return framing_error;
    // A frame's first byte alone in hand is a frame still arriving: where a read ends is the
    // stream's business, not a close.
    if (length == 1) {
      incomplete = 1;
      return length;
    }
    int32_t i = 1;
    while (i < length && buffer[i] != hybi00_end) ++i;
    if (i < length) buffer[i] = 0;
    if (i == 1) {
      version = 0;
      return closed_result;
    }
    *out = buffer + 1;
    if (i == length) {
      incomplete = 1;
      return length;
    }
    if (i < length - 1) more = 1;
    frame_opcode = static_cast<uint8_t>(opcode_text);
    frame_final = 1;
    return i;
  }

  incomplete = 0;
  if (more) {
    buffer[0] = saved;  // the previous payload's NUL stood here
    more = 0;
  }
  if (length <= 0) {
    close_owed = close_normal;
    return closed_result;
  }
  uint8_t b0 = buffer[0];
  if (b0 == final_close) {
    // The close's length tells a status code (two bytes and more) from a lone byte, which can
    // be no status (RFC 6455 section 5.5.1); a control frame carries at most 125 bytes.
    if (length < 2) {
      incomplete = 1;
      return length;
    }
    uint8_t l7 = buffer[1] & length_bits;
    close_owed = (l7 == 1 || l7 > Q_WS::control_payload_max) ? close_protocol_error : close_normal;
    return closed_result;
  }
  if (b0 & rsv_bits) return framing_error;
  uint8_t opcode = b0 & opcode_bits;
  const bool fin = (b0 & fin_bit) != 0;
  bool control = (opcode & control_bit) != 0;
  if (control) {
    // Only ping and pong come here (a final close is taken above), and a control frame is
    // never fragmented (RFC 6455 section 5.5).
    if ((opcode != opcode_ping && opcode != opcode_pong) || !fin) return bad_opcode;
  } else if (opcode > opcode_last_data) {
    return bad_opcode;
  } else if (opcode == opcode_continuation) {
    if (!fragmented) return stray_continuation;
  } else if (fragmented) {
    // A new message may not begin inside a fragmented one (RFC 6455 section 5.4).
    return interleaved_message;
  }
  // The message's state changes once the frame is whole: an unfinished one is decoded again.
  const uint8_t fragmented_after = control ? fragmented : static_cast<uint8_t>(!fin);

  if (length < 2) {
    incomplete = 1;
    return length;
  }
  uint8_t* end = buffer + length;
  uint8_t l7 = buffer[1] & length_bits;
  // A control frame carries at most 125 bytes: the 7-bit length form alone.
  if (control && l7 > Q_WS::control_payload_max) return bad_opcode;
  uint8_t* p = buffer + 2;
  uint64_t payload_length = l7;
  if (l7 == length_16) {
    if (length < 4) {
      incomplete = 1;
      return length;
    }
    payload_length = be16(buffer + 2);
    p = buffer + 4;
  } else if (l7 == length_64) {
    if (length < 10) {
      incomplete = 1;
      return length;
    }
    payload_length = static_cast<uint64_t>(be32(buffer + 2)) << 32 | be32(buffer + 6);
    // The most significant bit of a 64-bit length must be 0 (RFC 6455 section 5.2).
    if (payload_length >> 63) return framing_error;
    p = buffer + 10;
  }
  const bool masked = (buffer[1] & mask_bit) != 0;
  // At most 2^63 - 1 + 14: no overflow.
  frame_size = static_cast<uint64_t>(p - buffer) + (masked ? mask_bytes : 0) + payload_length;
  const uint8_t* key = nullptr;
  if (masked) {
    if (end - p < mask_bytes) {
      incomplete = 1;
      return length;
    }
    key = p;
    p += mask_bytes;
  }
  int32_t remaining = static_cast<int32_t>(end - p);
  if (payload_length > static_cast<uint64_t>(remaining)) {
    incomplete = 1;
    return remaining;
  }
  frame_size = 0;
  const auto payload = static_cast<uint32_t>(payload_length);
  if (key) unmask(p, payload, key);
  if (payload < static_cast<uint32_t>(remaining)) {
    more = 1;
    saved = p[payload];
  }
  p[payload] = 0;
  *out = p;
  frame_opcode = opcode;
  frame_final = control || fin;
  fragmented = fragmented_after;
  return static_cast<int32_t>(payload);
}

int32_t Q_WS::send_msg(const void* message, int32_t length) {
  return send_frame(0, message, length, serial.load());
}

int32_t Q_WS::send_msg_now(const void* message, int32_t length) {
  return send_frame_as(0, message, length, serial.load(), true);
}

int32_t Q_WS::send_frame(uint8_t opcode, const void* message, int32_t length, uint32_t for_serial) {
  return send_frame_as(opcode, message, length, for_serial, false);
}

int32_t Q_WS::send_frame_as(uint8_t opcode, const void* message, int32_t length, uint32_t for_serial,
                            bool now) {
  // The socket is held before `open` is read: the connection that flag speaks of is then the
  // one the frame reaches. Otherwise the reader could end it and accept the next client in
  // between, and the frame would go out on that socket ahead of its upgrade response. A hold
  // that finds no socket may come after the close and before the flag is cleared: no
  // connection is up, and the send fails as one on no socket does. The serial is read after
  // the hold, so a frame meant for an earlier connection never reaches the next one; and a
  // refusal leaves its own code, never a stale one of an earlier operation.
  q_tls_t::socket_use hold(tls);
  if (hold.so == platform::invalid_socket) {
    platform::net_set_last_error(platform::wsa_enotsock);
    return -1;
  }
  if (!open.load() || serial.load() != for_serial) {
    platform::net_set_last_error(platform::wsa_enotconn);
    return -1;
  }
  if (now) {
    // Only while no other send holds the buffer: that one may be waiting for the peer.
    if (!send_lock.valid.load() || send_lock.wait(0) != 0) return -1;
  } else if (send_lock.valid.load()) {
    (void)send_lock.wait(platform::wait_infinite);
  }

  int32_t v = version.load();
  uint8_t* const buf = send_buf.load();
  const uint32_t size = send_size.load();
  if (!buf || !message || v == 0 || length < 0) {
    send_lock.signal();
    platform::net_set_last_error(platform::wsa_enotconn);
    return -1;
  }
  bool rfc6455 = v >= version_rfc6455;
  const auto* msg = static_cast<const uint8_t*>(message);
  uint8_t* t;
  const auto at = reinterpret_cast<uintptr_t>(msg);
  const auto base = reinterpret_cast<uintptr_t>(buf);
  if (at >= base + rfc6455_headroom && at <= base + in_place_last)
    t = buf + (at - base);
  else
    t = buf + (rfc6455 ? rfc6455_headroom : hybi00_headroom);

  int64_t room = static_cast<int64_t>(size) - static_cast<int64_t>(t - buf);
  if (static_cast<int64_t>(length) + (rfc6455 ? 0 : 1) > room) {
    send_lock.signal();
    return -1;
  }
  if (t != msg) std::memmove(t, msg, static_cast<size_t>(length));

  uint8_t* frame;
  int32_t frame_length;
  if (rfc6455) {
    uint8_t first = static_cast<uint8_t>(fin_bit | (opcode != 0 ? opcode : pick_opcode(t, length)));
    // Only short messages are ever sent; the longer forms fit the same headroom.
    if (length < length_16) {
      frame = t - 2;
      frame[1] = static_cast<uint8_t>(length);
    } else if (length <= 0xFFFF) {
      frame = t - 4;
      frame[1] = length_16;
      frame[2] = static_cast<uint8_t>(length >> 8);
      frame[3] = static_cast<uint8_t>(length);
    } else {
      frame = t - 10;
      frame[1] = length_64;
      std::memset(frame + 2, 0, 4);
      frame[6] = static_cast<uint8_t>(length >> 24);
      frame[7] = static_cast<uint8_t>(length >> 16);
      frame[8] = static_cast<uint8_t>(length >> 8);
      frame[9] = static_cast<uint8_t>(length);
    }
    frame[0] = first;
    frame_length = static_cast<int32_t>(t + length - frame);
  } else {
    t[-1] = hybi00_begin;
    t[length] = hybi00_end;
    frame = t - 1;
    frame_length = length + 2;
  }
  int32_t r = now ? tls.send_now(frame, frame_length) : tls.send(frame, frame_length);
  send_lock.signal();
  return r;
}

int32_t Q_WS::pick_opcode(const uint8_t* data, int32_t length) {
  if (opcode_mode != opcode_text) return opcode_mode;
  bool lone_terminator = (length == 1 && data[0] == 0xFF) || (length == 2 && data[0] == 0x00 && data[1] == 0xFF);
  if (lone_terminator) {
    if (utf8_start == 0 && utf8_pending != 0) opcode_mode = opcode_binary;
    utf8_start = 0;
    utf8_pending = 0;
    return opcode_binary;
  }
  int32_t result = opcode_text;
  for (int32_t i = 0; i < length; ++i) {
    uint8_t c = data[i];
    bool invalid = false;
    if (c < 0x80) {
      if (utf8_start == 0 && utf8_pending != 0) {
        invalid = true;
      } else {
        utf8_start = 0;
        utf8_pending = 0;
      }
    } else if (c >= 0xF8) {
      if (utf8_start == 1) {
        utf8_start = 0;
        utf8_pending = 0;
        result = opcode_binary;
      } else {
        invalid = true;
      }
    } else if (c >= 0xC0) {
      int32_t follow = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      utf8_pending = (utf8_start == 1 || utf8_pending == 0) ? follow : -1;
      utf8_start = 0;
      invalid = utf8_pending < 0;
    } else {
      if (utf8_start == 1) result = opcode_binary;
      --utf8_pending;
      if (utf8_pending == 0) utf8_start = 0;
      invalid = utf8_pending < 0;
    }
    if (invalid) {
      opcode_mode = opcode_binary;
      return opcode_binary;
    }
  }
  return result;
}

void Q_WS::close_with(uint16_t code) {
  if (version.exchange(0) < version_rfc6455) return;  // hybi-00 has no status codes
  const uint8_t frame[] = {close_frame_first, close_code_length, static_cast<uint8_t>(code >> 8),
                           static_cast<uint8_t>(code)};
  (void)tls.send(frame, sizeof frame);
}

void Q_WS::destroy() {
  open = 0;
  send_lock.close();
  tls.destroy();
  crypt.destroy();
}
