// fuzz/decrypt.cpp -- the frame decoder under the receive loop's side of its contract.
//
// The fuzzer's bytes choose the framing (RFC 6455 or hybi-00), the size of the receive region
// and the boundaries at which the stream arrives; the rest is the stream. The loop below is the
// receive loop's: reads into the region after the carried-over bytes, decoding at the frame
// start, the saved byte put back by continuing at out + n, an incomplete frame moved to the
// region's start and decoded again from its first byte. Everything in the region past the byte
// after those in hand is poisoned during each decode, so a read or write beyond them traps.
//
// Checked besides: every result fits the bytes in hand; the payload is followed by its NUL;
// `more` says whether bytes follow; the messages with their opcodes (pings, pongs and empty
// messages among them), and how the stream ends, are those of a
// reference decoder that reads the whole stream at once, whatever the boundaries; the decoder
// sends nothing, and names the close status an RFC 6455 close frame is owed.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "websocket/q_ws.h"

namespace {

constexpr int32_t rfc6455 = 13;
constexpr int32_t hybi00 = 8;

// How the stream ends for the loop: the peer closed (all bytes taken, maybe a frame unfinished),
// the region filled with one unfinished frame, or the decoder ended the connection.
enum class ending { peer_closed, region_full, closed_by_frame };

struct outcome {
  std::vector<std::string> messages;
  ending end = ending::peer_closed;
  int32_t code = 0;         // the decoder's result that ended it (closed_by_frame)
  uint16_t close_owed = 0;  // the status an RFC 6455 close frame is owed
};

// The stream read whole, frame by frame, by the rules of the framing. `capacity` is the most a
// frame may take, header included, before the loop's region is full.
//
// Written apart from the decoder, but these protocol choices are the system's and the model
// shares them, so it cannot find them wrong (the codec's unit tests pin them down):
// - RFC 6455: a first byte of exactly 0x88 (a final close) ends the connection once its second
//   byte is in hand, owed 1000, or 1002 for a 7-bit length of 1 or above 125; a close without
//   FIN (0x08) is taken as any other control frame that is not a ping or pong (-3).
// - RSV bits are looked at before the opcode (-1). Ping and pong, final and of at most 125
//   bytes, are frames like the data frames (handed on with their opcode, which decides what
//   the loop does with them); any other control frame and the reserved data opcodes are -3.
// - Fragments: a data frame without FIN begins a fragmented message and a continuation outside
//   one is -2; a final continuation ends it, and a new text or binary frame inside one is -4;
//   the decoder hands on every fragment as a frame of its own (the loop gathers them); ping and
//   pong leave the state alone. The state changes once a frame is whole; the checks are made on
//   its first byte.
// - Unmasked client frames are taken; a 64-bit length counts whole, and one with its top bit
//   set is -1; an empty frame is a message of no bytes.
// - hybi-00: a frame must begin with 0x00 (a closing 0xFF 0x00 or a length-prefixed frame is
//   -1); 0x00 0xFF, the empty frame, is the close (-8, nothing sent); the payload is every byte
//   up to the first 0xFF, unchecked, and taken as text.
outcome reference(int32_t version, const uint8_t* s, size_t n, size_t capacity) {
  outcome o;
  size_t at = 0;
  bool fragmented = false;
  for (;;) {
    size_t left = n - at;
    const uint8_t* f = s + at;
    if (left == 0) return o;  // the peer closed between frames
    if (version == hybi00) {
      if (f[0] != 0x00) {
        o.end = ending::closed_by_frame;
        o.code = -1;
        return o;
      }
      // The terminator must come within the region's capacity and before the stream ends.
      size_t i = 1;
      while (i < left && f[i] != 0xFF) ++i;
      if (i == left || i + 1 > capacity) {
        o.end = left >= capacity ? ending::region_full : ending::peer_closed;
        return o;
      }
      if (i == 1) {
        o.end = ending::closed_by_frame;
        o.code = -8;
        return o;
      }
      o.messages.push_back(std::string(1, '\1') + std::string(reinterpret_cast<const char*>(f + 1), i - 1));
      at += i + 1;
      continue;
    }
    uint8_t b0 = f[0];
    if (b0 == 0x88) {
      if (left < 2) return o;  // the peer closed before the close's length came
      uint8_t l7 = f[1] & 0x7F;
      o.end = ending::closed_by_frame;
      o.code = -8;
      o.close_owed = (l7 == 1 || l7 > 125) ? 1002 : 1000;
      return o;
    }
    if (b0 & 0x70) {
      o.end = ending::closed_by_frame;
      o.code = -1;
      return o;
    }
    uint8_t opcode = b0 & 0x0F;
    bool fin = b0 & 0x80;
    bool control = opcode >= 8;
    // Ping and pong, unfragmented, are frames like the data frames; any other control frame
    // (a close is answered above) and the reserved data opcodes end the stream.
    if ((control && ((opcode != 9 && opcode != 10) || !fin)) || (!control && opcode > 2)) {
      o.end = ending::closed_by_frame;
      o.code = -3;
      return o;
    }
    if (!control && opcode == 0 && !fragmented) {
      o.end = ending::closed_by_frame;
      o.code = -2;
      return o;
    }
    if (!control && opcode != 0 && fragmented) {
      o.end = ending::closed_by_frame;
      o.code = -4;
      return o;
    }
    // The header's size and the payload's length; a header that the stream does not complete
    // leaves the frame unfinished.
    size_t header = 2;
    uint64_t length = 0;
    bool short_header = left < 2;
    if (!short_header && control && (f[1] & 0x7F) > 125) {
      o.end = ending::closed_by_frame;
      o.code = -3;
      return o;
    }
    if (!short_header) {
      uint8_t l7 = f[1] & 0x7F;
      length = l7;
      if (l7 == 126) {
        header = 4;
        short_header = left < 4;
        if (!short_header) length = uint64_t{f[2]} << 8 | f[3];
      } else if (l7 == 127) {
        header = 10;
        short_header = left < 10;
        if (!short_header) {
          length = 0;
          for (int i = 2; i < 10; ++i) length = length << 8 | f[i];
          // Seen once the ten header bytes are in the region; a smaller region fills first.
          if (length >> 63 && capacity >= 10) {
            o.end = ending::closed_by_frame;
            o.code = -1;
            return o;
          }
        }
      }
      if (!short_header && (f[1] & 0x80)) {
        header += 4;
        short_header = left < header;
      }
    }
    // A frame that the stream or the region does not hold whole: the region fills when the
    // stream has as many bytes as it holds, else the peer closes with the frame unfinished.
    uint64_t total = header + length;
    if (short_header || total > left || total > capacity) {
      o.end = left >= capacity ? ending::region_full : ending::peer_closed;
      return o;
    }
    std::string payload(reinterpret_cast<const char*>(f + header), length);
    if (f[1] & 0x80)
      for (size_t i = 0; i < length; ++i) payload[i] ^= f[header - 4 + i % 4];
    o.messages.push_back(std::string(1, static_cast<char>(opcode)) + payload);
    if (!control) fragmented = !fin;
    at += total;
  }
}

// The peer end of the endpoint's socket: what the decoder sent, drained after every decode.
int peer = -1;
int endpoint_socket = -1;

std::string drain_peer() {
  std::string sent;
  uint8_t chunk[256];
  for (;;) {
    ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return sent;
    sent.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) fuzz::fail(__FILE__, __LINE__, "socketpair", "%d", errno);
  endpoint_socket = pair[0];
  peer = pair[1];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  const int32_t version = in.byte() & 1 ? hybi00 : rfc6455;
  // Regions from 8 bytes up, so that frames longer than the region are common.
  const uint32_t ram_size = 8 + 4u * in.byte();
  std::vector<size_t> cuts(in.byte() % 16);
  for (size_t& c : cuts) c = 1 + in.byte();
  const uint8_t* stream = in.data;
  const size_t stream_size = in.size;

  const int32_t capacity = static_cast<int32_t>(ram_size) - 1;
  const outcome want = reference(version, stream, stream_size, static_cast<size_t>(capacity));

  Q_WS ws;
  ws.version = version;
  ws.tls.so = endpoint_socket;
  std::vector<uint8_t> region(ram_size);
  uint8_t* const ram = region.data();

  outcome got;
  size_t taken = 0;  // stream bytes read so far
  size_t next_cut = 0;
  int32_t kept = 0;
  bool ended = false;
  while (!ended) {
    // One read: the next boundary's worth of bytes, at most the room left in the region.
    int32_t room = capacity - kept;
    size_t chunk = cuts.empty() ? stream_size - taken : cuts[next_cut++ % cuts.size()];
    chunk = std::min(chunk, stream_size - taken);
    chunk = std::min(chunk, static_cast<size_t>(room));
    if (chunk == 0) {
      got.end = room == 0 ? ending::region_full : ending::peer_closed;
      break;
    }
    std::memcpy(ram + kept, stream + taken, chunk);
    taken += chunk;

    int32_t in_hand = kept + static_cast<int32_t>(chunk);
    uint8_t* start = ram;
    for (;;) {
      uint8_t* out = nullptr;
      uint8_t* beyond = start + in_hand + 1;  // buffer[length] itself is writable
      size_t poisoned = static_cast<size_t>(ram + ram_size - std::min(beyond, ram + ram_size));
      fuzz::poison(ram + ram_size - poisoned, poisoned);
      int32_t was_version = ws.version.load();
      int32_t r = ws.decrypt(start, in_hand, &out);
      fuzz::unpoison(ram, ram_size);

      std::string sent = drain_peer();
      Q_FUZZ_CHECK(sent.empty(), "the decoder sent %zu bytes", sent.size());

      if (ws.incomplete) {
        Q_FUZZ_CHECK(r >= 0 && r <= in_hand, "incomplete with %d of %d bytes", r, in_hand);
        if (start > ram) std::memmove(ram, start, static_cast<size_t>(in_hand));
        kept = in_hand;
        break;
      }
      if (r < 0) {
        Q_FUZZ_CHECK(!ws.more, "more set with result %d", r);
        Q_FUZZ_CHECK(r == -1 || r == -2 || r == -3 || r == -4 || r == -8, "result %d", r);
        // hybi-00 closes itself; an RFC 6455 close is left to the caller, with its status.
        if (r == -8 && was_version < rfc6455)
          Q_FUZZ_CHECK(ws.version.load() == 0, "closed but version %d", ws.version.load());
        if (r == -8 && was_version >= rfc6455) {
          Q_FUZZ_CHECK(ws.version.load() == was_version, "version %d after a close", ws.version.load());
          got.close_owed = ws.close_owed;
        }
        got.end = ending::closed_by_frame;
        got.code = r;
        ended = true;
        break;
      }
      // A message: the result never claims bytes beyond those in hand.
      Q_FUZZ_CHECK(out != nullptr && out > start, "payload outside the frame");
      Q_FUZZ_CHECK(out + r <= start + in_hand, "result %d claims past the %d bytes in hand", r, in_hand);
      int32_t payload = version == rfc6455 ? r : r - 1;
      Q_FUZZ_CHECK(out[payload] == 0, "payload not NUL-terminated");
      bool follow = out + r < start + in_hand;
      Q_FUZZ_CHECK(static_cast<bool>(ws.more) == follow, "more %d, bytes following %d", ws.more, follow);
      got.messages.push_back(std::string(1, static_cast<char>(ws.frame_opcode)) +
                             std::string(reinterpret_cast<char*>(out), static_cast<size_t>(payload)));
      if (!ws.more) {
        kept = 0;
        break;
      }
      uint8_t* next = out + r;
      in_hand -= static_cast<int32_t>(next - start);
      start = next;
    }
  }

  // Whatever the reads' boundaries, the loop carries out what the stream holds, and ends as it does.
  Q_FUZZ_CHECK(got.messages.size() == want.messages.size(), "%zu messages, the stream holds %zu",
               got.messages.size(), want.messages.size());
  for (size_t i = 0; i < got.messages.size(); ++i)
    Q_FUZZ_CHECK(got.messages[i] == want.messages[i], "message %zu differs", i);
  Q_FUZZ_CHECK(got.end == want.end, "ended %d, expected %d", static_cast<int>(got.end),
               static_cast<int>(want.end));
  if (got.end == ending::closed_by_frame)
    Q_FUZZ_CHECK(got.code == want.code, "ended with %d, expected %d", got.code, want.code);
  Q_FUZZ_CHECK(got.close_owed == want.close_owed, "close owed %u, expected %u", got.close_owed,
               want.close_owed);
  ws.tls.so = platform::invalid_socket;
  return 0;
}
