// tests/transport_keyupdate_test.cpp -- reader and writer on one TLS transport at once, against
// a client that asks for a key update before every write: nothing lost, nothing garbled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport/q_tls.h"
#include "transport_support.h"

namespace {

using namespace transport_test;

// Server-to-client frames: length (4 bytes), sender (1), sequence number (4), payload.
constexpr uint8_t from_writer = 1;
constexpr uint8_t from_reader = 2;
constexpr size_t frame_header = 9;

uint8_t payload_byte(uint8_t sender, uint32_t seq, size_t j) {
  return static_cast<uint8_t>(seq + j * 13 + sender);
}

std::vector<uint8_t> make_frame(uint8_t sender, uint32_t seq, uint32_t length) {
  std::vector<uint8_t> f(frame_header + length);
  std::memcpy(f.data(), &length, 4);
  f[4] = sender;
  std::memcpy(f.data() + 5, &seq, 4);
  for (uint32_t j = 0; j < length; ++j) f[frame_header + j] = payload_byte(sender, seq, j);
  return f;
}

// The client-to-server stream: byte i of it.
uint8_t stream_byte(uint64_t i) { return static_cast<uint8_t>(i * 31 + (i >> 9)); }

constexpr int client_writes = 3000;      // each after a key update request
constexpr uint32_t writer_frames = 1500;
// The reader acknowledges what it has received in frames of its own, each time another
// `ack_step` bytes have come; the client keeps at most `client_window` bytes unacknowledged.
// An OpenSSL client cannot read while its key update is stuck in a full socket, and the
// reader's frames wait for the writer's: the window keeps the client's socket from filling.
constexpr uint64_t ack_step = 16384;
constexpr uint64_t client_window = 49152;

uint32_t writer_frame_size(uint32_t seq) {
  if (seq % 400 == 399) return 3 * 196608 / 2;  // now and then a frame of several chunks
  return (seq * 7919u) % 12000u + 1;
}
size_t client_write_size(int i) { return static_cast<size_t>((i * 131) % 3000 + 1000); }

TEST(TransportKeyUpdate, ConcurrentReaderAndWriterLoseNothing) {
  temp_dir dir;
  ASSERT_TRUE(load_good_certificate(dir));
  socket_pair pair;
  server_transport srv;
  q_tls_t& t = srv.tls;
  t.so = pair.server;
  std::thread hs([&] {
    if (t.attach(server_ctx) == 0) (void)t.handshake();
  });
  tls_client c(pair.client, TLS1_3_VERSION, TLS1_3_VERSION);
  ASSERT_EQ(c.connect(), 1);
  hs.join();
  ASSERT_NE(t.ssl.load(), nullptr);

  uint64_t client_total = 0;
  for (int i = 0; i < client_writes; ++i) client_total += client_write_size(i);

  // The writer: numbered frames, as fast as the socket takes them.
  std::atomic<int32_t> writer_failure{0};
  std::thread writer([&] {
    for (uint32_t seq = 0; seq < writer_frames; ++seq) {
      std::vector<uint8_t> f = make_frame(from_writer, seq, writer_frame_size(seq));
      int32_t r = t.send(f.data(), static_cast<int32_t>(f.size()));
      if (r != static_cast<int32_t>(f.size())) {
        writer_failure = r == 0 ? -1000 : r;
        return;
      }
    }
  });

  // The reader: checks the client's stream and acknowledges it in frames of its own, sent
  // through the same transport as the writer's (as the reader's close reply is).
  std::atomic<uint64_t> reader_got{0};
  std::atomic<int32_t> reader_failure{0};
  std::atomic<uint32_t> reader_frames{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(4096);
    uint64_t at = 0;
    uint64_t acked = 0;
    uint32_t seq = 0;
    while (at < client_total) {
      int32_t n = t.recv(buf.data(), static_cast<int32_t>(buf.size()));
      if (n <= 0) {
        reader_failure = n == 0 ? -1000 : n;
        return;
      }
      for (int32_t k = 0; k < n; ++k, ++at) {
        if (buf[k] != stream_byte(at)) {
          reader_failure = -2000;
          return;
        }
      }
      reader_got = at;
      if (at - acked >= ack_step) {
        acked = at;
        std::vector<uint8_t> f = make_frame(from_reader, seq++, 8);
        std::memcpy(f.data() + frame_header, &at, 8);
        if (t.send(f.data(), static_cast<int32_t>(f.size())) != static_cast<int32_t>(f.size())) {
          reader_failure = -3000;
          return;
        }
      }
    }
    // A last frame says how many came before it.
    std::vector<uint8_t> f = make_frame(from_reader, seq, 0);
    reader_frames = seq + 1;
    if (t.send(f.data(), static_cast<int32_t>(f.size())) != static_cast<int32_t>(f.size()))
      reader_failure = -3000;
  });

  // The client: non-blocking, one thread, a key update requested before every write.
  int fd = pair.client;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> out;
  size_t out_at = 0;
  int writes_done = 0;
  uint64_t stream_at = 0;
  int key_updates = 0;
  std::vector<uint8_t> rx;
  uint32_t next_writer_seq = 0;
  uint32_t next_reader_seq = 0;
  uint64_t acknowledged = 0;
  bool reader_done = false;
  bool corrupt = false;
  std::vector<char> buf(65536);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  // Returns what went wrong, or an empty text.
  auto client_loop = [&]() -> std::string {
  while (!corrupt && (next_writer_seq < writer_frames || !reader_done || writes_done < client_writes)) {
    if (std::chrono::steady_clock::now() > deadline) return "no progress";
    if (writer_failure.load() != 0) return "writer failed";
    if (reader_failure.load() != 0) return "reader failed";
    bool progress = false;
    // Write: a new piece starts with a key update request.
    if (writes_done < client_writes && (out_at < out.size() || stream_at - acknowledged <= client_window)) {
      if (out_at == out.size()) {
        if (SSL_key_update(c.ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return "key update refused";
        key_updates++;
        out.resize(client_write_size(writes_done));
        for (uint8_t& b : out) b = stream_byte(stream_at++);
        out_at = 0;
      }
      size_t n = 0;
      if (SSL_write_ex(c.ssl, out.data() + out_at, out.size() - out_at, &n) == 1) {
        out_at += n;
        progress = true;
        if (out_at == out.size()) writes_done++;
      } else {
        int e = SSL_get_error(c.ssl, 0);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return "client write failed";
      }
    }
    // Read whatever is there and check every frame.
    for (;;) {
      size_t n = 0;
      if (SSL_read_ex(c.ssl, buf.data(), buf.size(), &n) != 1) {
        int e = SSL_get_error(c.ssl, 0);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
          return std::string("client read failed: ") + ERR_error_string(ERR_get_error(), nullptr);
        break;
      }
      progress = true;
      rx.insert(rx.end(), buf.data(), buf.data() + n);
    }
    size_t at = 0;
    while (rx.size() - at >= frame_header) {
      uint32_t length;
      uint32_t seq;
      std::memcpy(&length, rx.data() + at, 4);
      std::memcpy(&seq, rx.data() + at + 5, 4);
      uint8_t sender = rx[at + 4];
      if (rx.size() - at < frame_header + length) break;
      uint32_t& expected = sender == from_writer ? next_writer_seq : next_reader_seq;
      if ((sender != from_writer && sender != from_reader) || seq != expected) {
        corrupt = true;
        break;
      }
      if (sender == from_writer) {
        for (uint32_t j = 0; j < length && !corrupt; ++j)
          corrupt = rx[at + frame_header + j] != payload_byte(sender, seq, j);
      } else if (length == 8) {
        uint64_t got;
        std::memcpy(&got, rx.data() + at + frame_header, 8);
        corrupt = got < acknowledged || got > stream_at;
        acknowledged = got;
      } else {
        corrupt = length != 0;
      }
      expected++;
      if (sender == from_reader && length == 0) reader_done = true;
      at += frame_header + length;
    }
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(at));
    if (!progress) {
      pollfd p{fd, POLLIN, 0};
      if (writes_done < client_writes) p.events |= POLLOUT;
      ::poll(&p, 1, 100);
    }
  }
  return "";
  };
  std::string failure = client_loop();
  EXPECT_EQ(failure, "");
  if (!failure.empty()) t.close();  // ends both threads
  writer.join();
  reader.join();
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(writer_failure.load(), 0);
  EXPECT_EQ(reader_failure.load(), 0);
  EXPECT_EQ(reader_got.load(), client_total);
  EXPECT_EQ(next_writer_seq, writer_frames);
  EXPECT_EQ(next_reader_seq, reader_frames.load());
  EXPECT_EQ(key_updates, client_writes);
  EXPECT_TRUE(rx.empty());
}

}  // namespace
