// tests/websocket_codec_test.cpp -- the frame codec: decoding in place, the close reply,
// sending with headroom, and the outgoing opcode's UTF-8 state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ws_frames.h"
#include "websocket/q_ws.h"

namespace {

using namespace ws_frames;

// An endpoint on one end of a socket pair in raw mode; the test reads the other end.
class websocket_codec : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ws.send_lock.create(true);
    ws.tls.lock.create(true);
    ws.tls.so = fds[0];
    peer = fds[1];
    fcntl(peer, F_SETFL, O_NONBLOCK);
    ws.version = 13;
  }
  void TearDown() override {
    ws.destroy();
    ::close(peer);
  }

  // What the endpoint has sent so far.
  bytes sent() {
    bytes got;
    uint8_t b[256];
    ssize_t n;
    while ((n = ::recv(peer, b, sizeof b, 0)) > 0) got.insert(got.end(), b, b + n);
    return got;
  }

  // Decodes `input` in a buffer with one writable byte behind it.
  int32_t decode(bytes& buffer, size_t length, uint8_t** out) {
    return ws.decrypt(buffer.data(), static_cast<int32_t>(length), out);
  }

  Q_WS ws;
  int peer = -1;
};

TEST_F(websocket_codec, two_frames_in_one_read) {
  bytes buffer = frame(0x81, "down L") + frame(0x81, "touchmove 5,-3");
  size_t whole = buffer.size();
  buffer.push_back(0xEE);
  uint8_t* out = nullptr;
  int32_t n = decode(buffer, whole, &out);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(ws.more, 1);
  EXPECT_EQ(ws.incomplete, 0);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "down L") << "the next frame's first byte became the NUL";
  EXPECT_EQ(ws.saved, 0x81);

  uint8_t* next = out + n;
  int32_t rest = static_cast<int32_t>(buffer.data() + whole - next);
  n = ws.decrypt(next, rest, &out);
  ASSERT_EQ(n, 14);
  EXPECT_EQ(ws.more, 0);
  EXPECT_EQ(next[0], 0x81) << "the saved byte is back";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "touchmove 5,-3");
  EXPECT_EQ(sent(), bytes{});
}

TEST_F(websocket_codec, frames_split_at_every_boundary) {
  struct {
    const char* what;
    bytes whole;
    std::string payload;
  } cases[] = {
      {"short masked", frame(0x81, "scroll 0,-2"), "scroll 0,-2"},
      {"short unmasked", frame(0x82, "zoom 120", false), "zoom 120"},
      {"126 form, 200 bytes", frame(0x81, std::string(200, 'a')), std::string(200, 'a')},
      {"127 form", frame(0x81, std::string(300, 'b'), true, 127, 0), std::string(300, 'b')},
      {"127 form unmasked", frame(0x81, std::string(70, 'c'), false, 127, 0), std::string(70, 'c')},
      {"empty payload in the 126 form is still a frame", frame(0x81, "xy", true, 126), "xy"},
  };
  for (auto& c : cases) {
    size_t header = c.whole.size() - c.payload.size();
    for (size_t cut = 1; cut < c.whole.size(); ++cut) {
      bytes buffer = c.whole;
      buffer.push_back(0);
      uint8_t* out = nullptr;
      int32_t r = decode(buffer, cut, &out);
      ASSERT_EQ(ws.incomplete, 1) << c.what << " cut " << cut;
      // A short header gives the bytes in hand, a short payload the bytes after the header.
      EXPECT_EQ(r, cut < header ? static_cast<int32_t>(cut) : static_cast<int32_t>(cut - header)) << c.what << " cut " << cut;
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + cut, c.whole.begin())) << "nothing changed yet";
      r = decode(buffer, c.whole.size(), &out);
      ASSERT_EQ(r, static_cast<int32_t>(c.payload.size())) << c.what << " cut " << cut;
      EXPECT_EQ(ws.incomplete, 0);
      EXPECT_EQ(ws.more, 0);
      EXPECT_EQ(out, buffer.data() + header);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), r), c.payload) << c.what;
      EXPECT_EQ(out[r], 0);
    }
  }
}

TEST_F(websocket_codec, results_that_end_the_connection) {
  struct {
    const char* what;
    bytes input;
    int32_t result;
  } cases[] = {
      {"close without FIN", frame(0x08, ""), bad_opcode},
      {"reserved data opcode", frame(0x83, "x"), bad_opcode},
      {"reserved control opcode", frame(0x8F, ""), bad_opcode},
      {"ping without FIN", frame(0x09, "p"), bad_opcode},
      {"pong of 126 bytes", frame(0x8A, std::string(126, 'p')), bad_opcode},
      {"RSV1 set", frame(0xC1, "x"), framing_error},
      {"RSV3 set", frame(0x91, "x"), framing_error},
      {"continuation with no message begun", frame(0x80, "x"), stray_continuation},
  };
  for (auto& c : cases) {
    bytes buffer = c.input;
    buffer.push_back(0);
    uint8_t* out = nullptr;
    EXPECT_EQ(decode(buffer, c.input.size(), &out), c.result) << c.what;
    EXPECT_EQ(ws.version.load(), 13) << c.what;
    EXPECT_EQ(ws.incomplete, 0) << c.what;
  }
  EXPECT_EQ(sent(), bytes{}) << "the decoder itself replies to none of them";
}

// Control frames and empty messages are decoded like any frame; the opcode tells them apart.
TEST_F(websocket_codec, control_frames_and_empty_messages) {
  struct {
    const char* what;
    bytes input;
    int32_t result;
    uint8_t opcode;
    std::string payload;
  } cases[] = {
      {"ping", frame(0x89, "p1"), 2, opcode_ping, "p1"},
      {"empty ping", frame(0x89, ""), 0, opcode_ping, ""},
      {"ping of 125 bytes", frame(0x89, std::string(125, 'x')), 125, opcode_ping, std::string(125, 'x')},
      {"pong", frame(0x8A, ""), 0, opcode_pong, ""},
      {"empty text", frame(0x81, ""), 0, 1, ""},
      {"empty binary", frame(0x82, "", false), 0, 2, ""},
  };
  for (auto& c : cases) {
    bytes buffer = c.input;
    buffer.push_back(0x55);
    uint8_t* out = nullptr;
    EXPECT_EQ(decode(buffer, c.input.size(), &out), c.result) << c.what;
    EXPECT_EQ(ws.frame_opcode, c.opcode) << c.what;
    EXPECT_EQ(ws.incomplete, 0) << c.what;
    ASSERT_NE(out, nullptr) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(c.result)), c.payload) << c.what;
    EXPECT_EQ(out[c.result], 0) << c.what;
  }
  bytes lone{0x89, 0};
  uint8_t* out = nullptr;
  decode(lone, 1, &out);
  EXPECT_EQ(ws.incomplete, 1) << "a ping's first byte alone is a frame still arriving";
  EXPECT_EQ(sent(), bytes{});
}

TEST_F(websocket_codec, close_with_sends_its_code_once_and_closes) {
  ws.close_with(close_protocol_error);
  EXPECT_EQ(sent(), (bytes{0x88, 0x02, 0x03, 0xEA}));
  EXPECT_EQ(ws.version.load(), 0);
  ws.close_with(close_too_big);
  EXPECT_EQ(sent(), bytes{}) << "nothing after the first close";
}

// The fragments of a message: the first opens it, a final continuation ends it, and FIN is
// told to the caller; a new message inside an unfinished one and a stray continuation end the
// connection (RFC 6455 section 5.4).
TEST_F(websocket_codec, fragments) {
  struct step {
    bytes input;
    int32_t result;
    uint8_t final;
    uint8_t fragmented;
  };
  struct {
    const char* what;
    std::vector<step> steps;
  } cases[] = {
      {"text in three fragments",
       {{frame(0x01, "down"), 4, 0, 1}, {frame(0x00, " "), 1, 0, 1}, {frame(0x80, "L"), 1, 1, 0}}},
      {"binary in two", {{frame(0x02, "ab"), 2, 0, 1}, {frame(0x80, ""), 0, 1, 0}}},
      {"a ping between fragments",
       {{frame(0x01, "a"), 1, 0, 1}, {frame(0x89, "p"), 1, 1, 1}, {frame(0x80, "b"), 1, 1, 0}}},
      {"a whole message after a fragmented one",
       {{frame(0x01, "a"), 1, 0, 1}, {frame(0x80, "b"), 1, 1, 0}, {frame(0x81, "ok"), 2, 1, 0}}},
      {"a continuation after the final one", {{frame(0x01, "a"), 1, 0, 1}, {frame(0x80, "b"), 1, 1, 0},
                                              {frame(0x80, "c"), stray_continuation, 1, 0}}},
      {"a new text frame inside a message", {{frame(0x01, "a"), 1, 0, 1}, {frame(0x81, "b"), interleaved_message, 0, 1}}},
      {"a new first fragment inside a message", {{frame(0x01, "a"), 1, 0, 1}, {frame(0x02, "b"), interleaved_message, 0, 1}}},
      {"a stray continuation", {{frame(0x80, "x"), stray_continuation, 1, 0}}},
  };
  for (auto& c : cases) {
    ws.fragmented = 0;
    ws.frame_final = 1;
    for (auto& st : c.steps) {
      bytes buffer = st.input;
      buffer.push_back(0);
      uint8_t* out = nullptr;
      EXPECT_EQ(decode(buffer, buffer.size() - 1, &out), st.result) << c.what;
      if (st.result >= 0) {
        EXPECT_EQ(ws.frame_final, st.final) << c.what;
      }
      EXPECT_EQ(ws.fragmented, st.fragmented) << c.what;
    }
  }
  EXPECT_EQ(sent(), bytes{});
}

// A close frame ends the decoding; its reply is left to the caller, with the status the frame
// earned: 1000, or 1002 for a one-byte payload, which can be no status code.
TEST_F(websocket_codec, close_frame_names_its_reply_and_sends_nothing) {
  struct {
    const char* what;
    bytes input;
    size_t length;  // bytes in hand
    uint16_t owed;
  } cases[] = {
      {"close with a status", frame(0x88, "\x03\xE8") + frame(0x81, "after"), 8, close_normal},
      {"empty close", frame(0x88, ""), 6, close_normal},
      {"unmasked close", frame(0x88, "\x03\xE9", false), 4, close_normal},
      {"close with a reason", frame(0x88, "\x03\xE8" "bye"), 11, close_normal},
      {"close with one byte", frame(0x88, "\x03"), 7, close_protocol_error},
      {"unmasked close with one byte", frame(0x88, "\x03", false), 3, close_protocol_error},
      {"close of 126 bytes", frame(0x88, std::string(126, 'c')), 134, close_protocol_error},
      {"empty input", frame(0x81, "x"), 0, close_normal},
      {"close whose payload is not in hand yet", frame(0x88, "\x03"), 2, close_protocol_error},
  };
  for (auto& c : cases) {
    ws.version = 13;
    ws.close_owed = 0;
    bytes buffer = c.input;
    buffer.push_back(0);
    uint8_t* out = nullptr;
    EXPECT_EQ(decode(buffer, c.length, &out), decrypt_closed) << c.what;
    EXPECT_EQ(ws.close_owed, c.owed) << c.what;
    EXPECT_EQ(ws.version.load(), 13) << c.what << ": the caller's close ends the connection";
  }
  bytes lone{0x88, 0};
  uint8_t* out = nullptr;
  ws.close_owed = 0;
  EXPECT_EQ(decode(lone, 1, &out), 1);
  EXPECT_EQ(ws.incomplete, 1) << "a close's first byte alone does not tell its length";
  EXPECT_EQ(ws.close_owed, 0);
  EXPECT_EQ(sent(), bytes{}) << "the decoder sends nothing";
  ws.close_with(close_normal);
  EXPECT_EQ(sent(), (bytes{0x88, 0x02, 0x03, 0xE8}));
  bytes later = frame(0x81, "x");
  later.push_back(0);
  EXPECT_EQ(decode(later, later.size() - 1, &out), decrypt_closed);
  EXPECT_EQ(sent(), bytes{}) << "nothing after the close";
}

// 64-bit lengths are read whole: the upper half counts, and a length with its top bit set is
// malformed. A frame not in hand tells its whole size once its header is known.
TEST_F(websocket_codec, sixty_four_bit_lengths) {
  struct {
    const char* what;
    bytes input;
    int32_t result;
    uint8_t incomplete;
    uint64_t frame_size;
  } cases[] = {
      {"2^32 + 6 announced, 6 in hand", frame(0x81, "down L", true, 127, 1), 6, 1, 14 + (uint64_t{1} << 32) + 6},
      {"2^63 + 4", frame(0x81, "down", true, 127, 0x80000000u), framing_error, 0, 0},
      {"2^63 + 4 unmasked", frame(0x81, "down", false, 127, 0x80000000u), framing_error, 0, 0},
      {"2^63 - 1 + 2^32", frame(0x81, "ab", true, 127, 0x7FFFFFFFu), 2, 1, 14 + (uint64_t{0x7FFFFFFF} << 32) + 2},
      {"a 64-bit length of 6, upper half 0", frame(0x81, "down L", true, 127, 0), 6, 0, 0},
      {"a header whose mask is not in hand yet", bytes{0x81, 0xFF, 0, 0, 0, 1, 0, 0, 0, 6, 0x37}, 11, 1,
       14 + (uint64_t{1} << 32) + 6},
  };
  for (auto& c : cases) {
    ws.version = 13;
    ws.fragmented = 0;
    bytes buffer = c.input;
    buffer.push_back(0);
    uint8_t* out = nullptr;
    EXPECT_EQ(decode(buffer, c.input.size(), &out), c.result) << c.what;
    EXPECT_EQ(ws.incomplete, c.incomplete) << c.what;
    if (c.incomplete) {
      EXPECT_EQ(ws.frame_size, c.frame_size) << c.what;
    }
  }
  EXPECT_EQ(sent(), bytes{});

  // The size of a frame that never came stays with neither the next frame nor the slot's next
  // connection, in either framing.
  for (int32_t next_version : {13, 8}) {
    ws.version = 13;
    ws.fragmented = 0;
    bytes big = frame(0x81, "down L", true, 127, 1);
    uint8_t* out = nullptr;
    ASSERT_EQ(decode(big, big.size(), &out), 6);
    ASSERT_NE(ws.frame_size, 0u);
    ws.version = next_version;
    bytes unfinished = next_version == 13 ? bytes{0x81} : bytes{0x00, 'd', 'o'};
    unfinished.push_back(0);
    decode(unfinished, unfinished.size() - 1, &out);
    EXPECT_EQ(ws.incomplete, 1) << next_version;
    EXPECT_EQ(ws.frame_size, 0u) << next_version;
  }
}

TEST_F(websocket_codec, unmasking_matches_bytewise_xor_for_every_length) {
  std::mt19937 rng(7);
  for (size_t n = 1; n <= 70; ++n) {
    std::string payload(n, '\0');
    for (char& ch : payload) ch = static_cast<char>(rng());
    uint8_t key[4] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    // Offsets 0 to 7 in front move the payload across word alignments.
    for (size_t lead = 0; lead < 8; ++lead) {
      bytes buffer(lead, 0x81);
      bytes f = frame(0x82, payload, true, 0, 0, key);
      buffer.insert(buffer.end(), f.begin(), f.end());
      buffer.push_back(0);
      uint8_t* out = nullptr;
      ASSERT_EQ(ws.decrypt(buffer.data() + lead, static_cast<int32_t>(f.size()), &out), static_cast<int32_t>(n));
      ASSERT_EQ(std::string(reinterpret_cast<char*>(out), n), payload) << n << " at " << lead;
    }
  }
}

TEST_F(websocket_codec, hybi00_frames) {
  ws.version = 8;
  struct {
    const char* what;
    bytes input;
    int32_t result;
    uint8_t incomplete, more;
    int32_t version_after;
  } cases[] = {
      {"five payload bytes", hybi00("hello"), 6, 0, 0, 8},
      {"followed by another frame", hybi00("hello") + hybi00("x"), 6, 0, 1, 8},
      {"empty frame closes", bytes{0x00, 0xFF}, -8, 0, 0, 0},
      {"first byte not 0x00", bytes{0xFF, 0x00}, -1, 0, 0, 8},
      {"a single 0x00 is a frame still arriving", bytes{0x00}, 1, 1, 0, 8},
      {"no terminator yet", bytes{0x00, 'a', 'b', 'c'}, 4, 1, 0, 8},
      {"empty input closes", bytes{}, -8, 0, 0, 0},
  };
  for (auto& c : cases) {
    ws.version = 8;
    bytes buffer = c.input;
    buffer.push_back(0x5A);
    uint8_t* out = nullptr;
    int32_t r = decode(buffer, c.input.size(), &out);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(ws.incomplete, c.incomplete) << c.what;
    EXPECT_EQ(ws.more, c.more) << c.what;
    EXPECT_EQ(ws.version.load(), c.version_after) << c.what;
    if (r > 0 && !c.incomplete) {
      EXPECT_EQ(out, buffer.data() + 1);
      EXPECT_EQ(out[r - 1], 0) << "the NUL stands where the 0xFF was";
      EXPECT_STREQ(reinterpret_cast<char*>(out), "hello");
    }
  }
  // The next frame begins at out + result.
  ws.version = 8;
  bytes buffer = hybi00("down L") + hybi00("up L");
  buffer.push_back(0);
  uint8_t* out = nullptr;
  int32_t r = decode(buffer, buffer.size() - 1, &out);
  ASSERT_EQ(r, 7);
  uint8_t* next = out + r;
  r = ws.decrypt(next, static_cast<int32_t>(buffer.data() + buffer.size() - 1 - next), &out);
  EXPECT_EQ(r, 5);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "up L");
  EXPECT_EQ(ws.more, 0);
  EXPECT_EQ(sent(), bytes{}) << "no close reply in this framing";
}

TEST_F(websocket_codec, closed_endpoint_decodes_nothing) {
  ws.version = 0;
  ws.more = 1;
  bytes buffer = frame(0x81, "x");
  buffer.push_back(0);
  uint8_t* out = nullptr;
  EXPECT_EQ(decode(buffer, buffer.size() - 1, &out), -8);
  EXPECT_EQ(ws.more, 1) << "nothing else changes";
}

TEST_F(websocket_codec, send_msg_wire_bytes) {
  bytes region(4096, 0xCC);
  ws.send_buf = region.data();
  ws.send_size = 4096;
  ws.open = 1;
  EXPECT_EQ(ws.send_msg("OK\r\n", 4), 6);
  EXPECT_EQ(sent(), (bytes{0x81, 0x04, 0x4F, 0x4B, 0x0D, 0x0A}));
  ws.version = 8;
  EXPECT_EQ(ws.send_msg("OK\r\n", 4), 6);
  EXPECT_EQ(sent(), (bytes{0x00, 0x4F, 0x4B, 0x0D, 0x0A, 0xFF}));

  // A message already 10 to 16 bytes into the buffer is framed where it lies.
  ws.version = 13;
  std::memcpy(region.data() + 12, "in place", 8);
  EXPECT_EQ(ws.send_msg(region.data() + 12, 8), 10);
  EXPECT_EQ(region[10], 0x81);
  EXPECT_EQ(region[11], 8);
  bytes expected{0x81, 8};
  expected.insert(expected.end(), region.begin() + 12, region.begin() + 20);
  EXPECT_EQ(sent(), expected);

  // Longer messages get the 16-bit length form in the same headroom.
  std::string long_text(300, 'L');
  EXPECT_EQ(ws.send_msg(long_text.data(), 300), 304);
  bytes got = sent();
  ASSERT_EQ(got.size(), 304u);
  EXPECT_EQ((bytes{got[0], got[1], got[2], got[3]}), (bytes{0x81, 126, 0x01, 0x2C}));
}

TEST_F(websocket_codec, send_msg_refusals_leave_the_lock_free) {
  bytes region(64, 0);
  ws.send_buf = region.data();
  ws.send_size = 14;  // headroom 10 leaves room for a 4-byte payload and no more
  struct {
    const char* what;
    uint8_t open;
    int32_t version;
    bool buffer;
    const char* message;
    int32_t length;
    int32_t result;
  } cases[] = {
      {"not open", 0, 13, true, "OK\r\n", 4, -1},
      {"no version", 1, 0, true, "OK\r\n", 4, -1},
      {"no send buffer", 1, 13, false, "OK\r\n", 4, -1},
      {"no message", 1, 13, true, nullptr, 4, -1},
      {"one byte beyond the buffer", 1, 13, true, "OK\r\n!", 5, -1},
      {"hybi-00 terminator beyond the buffer", 1, 8, true, "0123456789abc", 13, -1},
      {"exactly fits", 1, 13, true, "OK\r\n", 4, 6},
      {"hybi-00 exactly fits", 1, 8, true, "0123456789ab", 12, 14},
  };
  for (auto& c : cases) {
    ws.open = c.open;
    ws.version = c.version;
    ws.send_buf = c.buffer ? region.data() : nullptr;
    EXPECT_EQ(ws.send_msg(c.message, c.length), c.result) << c.what;
    if (c.result == -1) {
      EXPECT_EQ(sent(), bytes{}) << c.what;
    }
    sent();
    EXPECT_EQ(ws.send_lock.wait(0), 0u) << c.what << ": the lock is free";
    ws.send_lock.signal();
  }
}

TEST_F(websocket_codec, pick_opcode_follows_utf8_across_messages) {
  struct step {
    bytes message;
    int32_t opcode;
  };
  struct {
    const char* what;
    std::vector<step> steps;
  } cases[] = {
      {"ASCII is text", {{{'O', 'K', '\r', '\n'}, 1}, {{'a'}, 1}}},
      {"UTF-8 text", {{{0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, 1}}},
      {"a character cut between messages", {{{'a', 0xE2, 0x82}, 1}, {{0xAC, 'b'}, 1}}},
      {"an invalid byte makes every later message binary", {{{'a', 0xF8}, 2}, {{'a'}, 2}}},
      {"ASCII inside a character", {{{0xE2, 'a'}, 2}, {{'b'}, 2}}},
      {"lead byte inside a character", {{{0xE2, 0xC3}, 2}, {{'b'}, 2}}},
      {"continuation without a lead", {{{'a', 0x80}, 2}, {{'b'}, 2}}},
      {"up to three continuation bytes at the start make only that message binary",
       {{{0x80, 0x80, 0x80, 'a'}, 2}, {{'b'}, 1}}},
      {"a fourth continuation byte at the start is invalid", {{{0x80, 0x80, 0x80, 0x80}, 2}, {{'b'}, 2}}},
      {"0xF8 to 0xFF first only make that message binary", {{{0xFE, 'a'}, 2}, {{'b'}, 1}}},
      {"a lone 0xFF message is binary", {{{0xFF}, 2}, {{'b'}, 1}}},
      {"0x00 0xFF within a character", {{{0xE2}, 1}, {{0x00, 0xFF}, 2}, {{'b'}, 2}}},
  };
  for (auto& c : cases) {
    ws.opcode_mode = 1;
    ws.utf8_pending = 3;
    ws.utf8_start = 1;
    int i = 0;
    for (auto& s : c.steps) {
      EXPECT_EQ(ws.pick_opcode(s.message.data(), static_cast<int32_t>(s.message.size())), s.opcode)
          << c.what << " message " << i;
      ++i;
    }
  }
}

TEST_F(websocket_codec, destroy_releases_everything) {
  ws.open = 1;
  ws.crypt.init(3);
  ws.destroy();
  EXPECT_EQ(ws.open.load(), 0);
  EXPECT_EQ(ws.send_lock.valid.load(), 0);
  EXPECT_EQ(ws.send_lock.handle.load(), nullptr);
  EXPECT_EQ(ws.crypt.ready, 0);
  EXPECT_EQ(ws.crypt.txt_hashes, nullptr);
  EXPECT_EQ(ws.tls.so.load(), -1);
  ws.destroy();  // twice is harmless
}

}  // namespace
