// tests/transport_tls_test.cpp -- the transport in TLS mode against a real OpenSSL client:
// handshake, protocol settings, chunked sends, close while the other thread is inside an
// operation, and attaching the next connection.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "transport/q_tls.h"
#include "transport/socket_calls.h"
#include "tests/support/blocked.h"
#include "transport_support.h"

namespace {

using namespace transport_test;

// A connection: the server side's attach and handshake run on a thread of their own while the
// test drives the client on the other end of a socket pair.
struct session {
  server_transport srv;
  socket_pair pair;
  std::thread server;
  std::atomic<int32_t> handshake_result{99};

  explicit session(SSL_CTX* ctx, uint32_t ram_size = 4096) : srv(ram_size) {
    srv.tls.so = pair.server;
    server = std::thread([this, ctx] {
      int32_t r = srv.tls.attach(ctx);
      if (r == 0) r = srv.tls.handshake();
      if (r != 0) srv.tls.close();  // as the accept loop does; the client then sees the end
      handshake_result = r;
    });
  }
  int32_t handshake_done() {
    if (server.joinable()) server.join();
    return handshake_result.load();
  }
  ~session() {
    if (server.joinable()) {
      ::shutdown(pair.client, SHUT_RDWR);
      server.join();
    }
  }
};

struct TransportTls : ::testing::Test {
  static temp_dir* dir;
  static void SetUpTestSuite() {
    dir = new temp_dir;
    ASSERT_TRUE(load_good_certificate(*dir));
  }
  static void TearDownTestSuite() { delete dir; }
};
temp_dir* TransportTls::dir = nullptr;

// Counts the SSL objects freed, and on which thread, through ex_data on the objects marked.
int marker;
std::atomic<int> freed{0};
std::mutex freed_mutex;
std::thread::id freed_on;
void count_free(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (ptr != &marker) return;
  freed++;
  std::lock_guard<std::mutex> g(freed_mutex);
  freed_on = std::this_thread::get_id();
}
int free_index() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, count_free);
  return index;
}

// Restores the platform's socket calls after a test that replaced some.
struct calls_guard {
  q_socket_calls saved = tls_socket_calls;
  ~calls_guard() { tls_socket_calls = saved; }
};

std::mutex sends_mutex;
std::vector<int32_t> send_sizes;
std::atomic<int> recv_count{0};
int32_t send_recorded(platform::socket_t so, const void* b, int32_t n, int32_t f) {
  int32_t r = platform::net_send(so, b, n, f);
  std::lock_guard<std::mutex> g(sends_mutex);
  send_sizes.push_back(n);
  return r;
}
int32_t recv_counted(platform::socket_t so, void* b, int32_t n, int32_t f) {
  recv_count++;
  return platform::net_recv(so, b, n, f);
}
std::vector<int32_t> take_send_sizes() {
  std::lock_guard<std::mutex> g(sends_mutex);
  std::vector<int32_t> v;
  v.swap(send_sizes);
  return v;
}

TEST_F(TransportTls, HandshakeWithoutStagingBufferFails) {
  server_transport t;
  socket_pair p;
  t.tls.so = p.server;
  ASSERT_EQ(t.tls.attach(server_ctx), 0);
  t.tls.p_recv_size = 0;
  log_capture capture;
  EXPECT_EQ(t.tls.handshake(), -1);
  EXPECT_EQ(capture.text(), "p_recv or p_recv_size not set\n");
  EXPECT_EQ(t.tls.refs.load(), 1);  // the handshake's own reference was given back
  t.tls.p_recv_size = 4096;
  t.tls.p_recv = nullptr;
  EXPECT_EQ(t.tls.handshake(), -1);
}

TEST_F(TransportTls, HandshakeWithoutSslObjectFails) {
  server_transport t;
  EXPECT_EQ(t.tls.handshake(), -1);
  EXPECT_EQ(t.tls.err_tls.load(), -1);
}

TEST_F(TransportTls, EchoesBothWays) {
  session s(server_ctx);
  tls_client c(s.pair.client);
  ASSERT_EQ(c.connect(), 1);
  ASSERT_EQ(s.handshake_done(), 0);
  q_tls_t& t = s.srv.tls;
  EXPECT_NE(t.ssl.load(), nullptr);

  ASSERT_TRUE(c.write_all("ping", 4));
  char buf[64] = {};
  EXPECT_EQ(t.recv(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // A read that had to wait for ciphertext leaves SSL_ERROR_WANT_READ behind.
  EXPECT_EQ(t.err_tls.load(), SSL_ERROR_WANT_READ);

  EXPECT_EQ(t.send("pong!", 5), 5);
  char back[5];
  ASSERT_TRUE(c.read_exact(back, 5));
  EXPECT_EQ(std::string(back, 5), "pong!");

  // A request for nothing never yields a positive count.
  ASSERT_TRUE(c.write_all("z", 1));
  EXPECT_LE(t.recv(buf, 0), 0);
  EXPECT_EQ(t.recv(buf, sizeof buf), 1);
}

// A client sends each message as a record of its own: the records already in hand come back
// from one read, and an end met behind them is the next read's result.
TEST_F(TransportTls, RecordsInHandComeInOneReadAndAnEndBehindThemInTheNext) {
  session s(server_ctx);
  tls_client c(s.pair.client);
  ASSERT_EQ(c.connect(), 1);
  ASSERT_EQ(s.handshake_done(), 0);
  q_tls_t& t = s.srv.tls;
  for (const char* m : {"one", "two", "three"}) ASSERT_TRUE(c.write_all(m, std::strlen(m)));
  EXPECT_EQ(SSL_shutdown(c.ssl), 0);  // close_notify behind them
  std::vector<char> buf(4096);
  EXPECT_EQ(t.recv(buf.data(), static_cast<int32_t>(buf.size())), 11);
  EXPECT_EQ(std::string(buf.data(), 11), "onetwothree");
  EXPECT_EQ(t.recv(buf.data(), static_cast<int32_t>(buf.size())), 0);
  EXPECT_EQ(t.err_tls.load(), SSL_ERROR_ZERO_RETURN);
}

// Fills the socket's send side until it takes nothing more at once; the bytes queued.
size_t fill_until_blocked(int so) {
  static const char block[4096] = {};
  size_t queued = 0;
  for (;;) {
    ssize_t k = ::send(so, block, sizeof block, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k <= 0) return queued;
    queued += static_cast<size_t>(k);
  }
}

// send_now encrypts nothing unless the bytes can go out at once: while another send holds the
// way out, or the client does not read, it gives 0 and the stream stays whole.
TEST_F(TransportTls, SendNowSendsWholeOrNothingAndNeverWaits) {
  session s(server_ctx);
  tls_client c(s.pair.client);
  ASSERT_EQ(c.connect(), 1);
  ASSERT_EQ(s.handshake_done(), 0);
  q_tls_t& t = s.srv.tls;
  char back[8];
  EXPECT_EQ(t.send_now("OK\r\n", 4), 4);
  ASSERT_TRUE(c.read_exact(back, 4));
  EXPECT_EQ(std::string(back, 4), "OK\r\n");

  {
    std::lock_guard<std::mutex> other_send(t.send_gate);
    std::atomic<int32_t> r{99};
    std::thread([&] { r = t.send_now("no", 2); }).join();
    EXPECT_EQ(r.load(), 0) << "another send is under way";
  }

  size_t queued = fill_until_blocked(s.pair.server);  // raw bytes, read raw below
  ASSERT_GT(queued, 0u);
  EXPECT_EQ(t.send_now("no", 2), 0) << "the client does not read";
  std::vector<char> raw(4096);
  for (size_t left = queued; left > 0;) {
    ssize_t k = ::recv(s.pair.client, raw.data(), std::min(raw.size(), left), 0);
    ASSERT_GT(k, 0);
    left -= static_cast<size_t>(k);
  }
  EXPECT_EQ(t.send_now("OK\r\n", 4), 4);
  ASSERT_TRUE(c.read_exact(back, 4));
  EXPECT_EQ(std::string(back, 4), "OK\r\n") << "nothing of the refused sends went out";
  EXPECT_EQ(t.refs.load(), 1);
}

TEST_F(TransportTls, ProtocolsAndSuites) {
  struct row {
    const char* shows;
    int max_version;
    const char* suites;   // TLS 1.3 suites the client offers, in its order
    const char* ciphers;  // TLS 1.2 cipher list the client offers
    bool works;
    const char* chosen;
  };
  const row rows[] = {
      {"TLS 1.3: the server's order wins over the client's", TLS1_3_VERSION,
       "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256", nullptr, true,
       "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS 1.3 with AES-256 only", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", nullptr, true,
       "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.3 with AES-128 only, the one suite every client has", TLS1_3_VERSION,
       "TLS_AES_128_GCM_SHA256", nullptr, true, "TLS_AES_128_GCM_SHA256"},
      {"TLS 1.3: AES-128 only when nothing before it is offered", TLS1_3_VERSION,
       "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", nullptr, true, "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.2 with an ECDHE suite", TLS1_2_VERSION, nullptr, "ECDHE-ECDSA-AES256-GCM-SHA384",
       true, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS 1.2: CHACHA20 first by the server's order", TLS1_2_VERSION, nullptr,
       "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305", true,
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS 1.2 with AES-128 only is refused", TLS1_2_VERSION, nullptr,
       "ECDHE-ECDSA-AES128-GCM-SHA256", false, nullptr},
      {"TLS 1.1 is refused", TLS1_1_VERSION, nullptr, "ALL:@SECLEVEL=0", false, nullptr},
      {"TLS 1.0 is refused", TLS1_VERSION, nullptr, "ALL:@SECLEVEL=0", false, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.shows);
    session s(server_ctx);
    tls_client c(s.pair.client, TLS1_VERSION, r.max_version, r.suites, r.ciphers);
    int connected = c.connect();
    ERR_clear_error();
    EXPECT_EQ(connected == 1, r.works);
    EXPECT_EQ(s.handshake_done() == 0, r.works);
    if (r.works) {
      EXPECT_EQ(SSL_version(c.ssl), r.max_version);
      EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(c.ssl)), r.chosen);
    }
  }
}

// A client over memory BIOs, so that the test decides which bytes travel in one segment.
struct bio_client {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  bio_client() {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    ssl = SSL_new(ctx);
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
  }
  ~bio_client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  std::string pending() {
    std::string bytes;
    char buf[4096];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) bytes.append(buf, n);
    return bytes;
  }
};

TEST_F(TransportTls, DataSentWithTheFinishedIsReadByTheFirstRecv) {
  calls_guard g;
  tls_socket_calls.recv = recv_counted;
  session s(server_ctx);
  bio_client c;
  int fd = s.pair.client;
  for (;;) {
    int r = SSL_connect(c.ssl);
    if (r == 1) {
      // The Finished and the first application data leave in one segment.
      ASSERT_EQ(SSL_write(c.ssl, "first", 5), 5);
      std::string flight = c.pending();
      ASSERT_EQ(::send(fd, flight.data(), flight.size(), 0), static_cast<ssize_t>(flight.size()));
      break;
    }
    ASSERT_EQ(SSL_get_error(c.ssl, r), SSL_ERROR_WANT_READ);
    std::string flight = c.pending();
    if (!flight.empty()) {
      ASSERT_EQ(::send(fd, flight.data(), flight.size(), 0), static_cast<ssize_t>(flight.size()));
    }
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    BIO_write(c.in, buf, static_cast<int>(n));
  }
  ASSERT_EQ(s.handshake_done(), 0);
  int receives_before = recv_count.load();
  char buf[64] = {};
  EXPECT_EQ(s.srv.tls.recv(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "first");
  EXPECT_EQ(recv_count.load(), receives_before);  // no socket read was needed
}

TEST_F(TransportTls, LargeSendGoesOutInChunksOf196608) {
  calls_guard g;
  tls_socket_calls.send = send_recorded;
  session s(server_ctx);
  tls_client c(s.pair.client);
  ASSERT_EQ(c.connect(), 1);
  ASSERT_EQ(s.handshake_done(), 0);
  (void)take_send_sizes();

  const int32_t length = 2 * tls_send_chunk + tls_send_chunk / 2;
  std::vector<uint8_t> data(length);
  for (int32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  std::vector<uint8_t> got(length);
  std::atomic<bool> read_ok{false};
  std::thread reader([&] { read_ok = c.read_exact(got.data(), got.size()); });
  EXPECT_EQ(s.srv.tls.send(data.data(), length), length);
  reader.join();
  EXPECT_TRUE(read_ok.load());
  EXPECT_EQ(got, data);
  // One raw send per SSL_write: 12 and 12 and 6 full TLS 1.3 records (5 header bytes, the
  // content type and a 16-byte tag around 16384 bytes of plaintext).
  const int32_t record = 5 + 16384 + 1 + 16;
  EXPECT_EQ(take_send_sizes(), (std::vector<int32_t>{12 * record, 12 * record, 6 * record}));
}

TEST_F(TransportTls, LargeServerFlightLeavesInSeveralSends) {
  calls_guard g;
  tls_socket_calls.send = send_recorded;
  // A chain of three certificates, the leaf padded with names: a flight well over 4096 bytes.
  EVP_PKEY* root_key = make_ec_key();
  EVP_PKEY* mid_key = make_ec_key();
  EVP_PKEY* leaf_key = make_ec_key();
  cert_validity ca;
  ca.ca = true;
  ca.common_name = "test-only root";
  X509* root = make_cert(root_key, ca);
  ca.common_name = "test-only intermediate";
  X509* mid = make_cert(mid_key, ca, root, root_key);
  cert_validity leaf_spec;
  leaf_spec.extra_names = 200;
  X509* leaf = make_cert(leaf_key, leaf_spec, mid, mid_key);
  SSL_CTX* ctx = make_server_ctx({leaf, mid, root}, leaf_key);
  (void)take_send_sizes();
  {
    session s(ctx, 4096);
    tls_client c(s.pair.client);
    ASSERT_EQ(c.connect(), 1);
    ASSERT_EQ(s.handshake_done(), 0);
    STACK_OF(X509)* seen = SSL_get_peer_cert_chain(c.ssl);
    EXPECT_EQ(sk_X509_num(seen), 3);
    std::vector<int32_t> sizes = take_send_sizes();
    ASSERT_GE(sizes.size(), 3u);  // the flight in pieces, then the session tickets
    int32_t total = 0;
    for (int32_t n : sizes) {
      EXPECT_LE(n, 4096);
      total += n;
    }
    EXPECT_GT(total, 2 * 4096);
    ASSERT_TRUE(c.write_all("after", 5));
    char buf[16];
    EXPECT_EQ(s.srv.tls.recv(buf, sizeof buf), 5);
  }
  SSL_CTX_free(ctx);
  X509_free(leaf);
  X509_free(mid);
  X509_free(root);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(mid_key);
  EVP_PKEY_free(root_key);
}

TEST_F(TransportTls, PeerEndings) {
  struct row {
    const char* shows;
    bool close_notify;
    int32_t result_max;
    int32_t err_tls;
  };
  const row rows[] = {
      {"a close_notify ends the read with 0 and SSL_ERROR_ZERO_RETURN", true, 0,
       SSL_ERROR_ZERO_RETURN},
      {"a closed socket ends it with err_tls 0, the socket's report", false, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.shows);
    session s(server_ctx);
    tls_client c(s.pair.client);
    ASSERT_EQ(c.connect(), 1);
    ASSERT_EQ(s.handshake_done(), 0);
    if (r.close_notify) {
      EXPECT_EQ(SSL_shutdown(c.ssl), 0);
    } else {
      ::shutdown(s.pair.client, SHUT_RDWR);
    }
    char buf[16];
    // A code left behind by an earlier call (a failed shutdown, say) is not the reason.
    platform::net_set_last_error(platform::wsa_enotconn);
    s.srv.tls.err_recv = platform::wsa_enotconn;
    EXPECT_LE(s.srv.tls.recv(buf, sizeof buf), r.result_max);
    EXPECT_EQ(s.srv.tls.err_tls.load(), r.err_tls);
    if (!r.close_notify) {
      EXPECT_EQ(s.srv.tls.err_recv.load(), 0u);
      EXPECT_EQ(platform::net_last_error(), 0u);
    }
  }
}

TEST_F(TransportTls, ResetDuringAReadGivesTheSocketCode) {
  tcp_pair p;
  server_transport srv;
  srv.tls.so = p.server;
  std::thread hs([&] {
    if (srv.tls.attach(server_ctx) == 0) (void)srv.tls.handshake();
  });
  {
    tls_client c(p.client);
    ASSERT_EQ(c.connect(), 1);
    hs.join();
    p.reset_client();
  }
  char buf[16];
  // The preceding SSL_read's result, err_tls 0 (the socket's failure), the code in err_recv.
  EXPECT_EQ(srv.tls.recv(buf, sizeof buf), -1);
  EXPECT_EQ(srv.tls.err_tls.load(), 0);
  EXPECT_EQ(srv.tls.err_recv.load(), platform::wsa_econnreset);
}

TEST_F(TransportTls, FailedHandshakeLeavesNothingForTheNextOnTheSameThread) {
  // Both connections are served by one thread, as a slot's reader serves them.
  server_transport srv;
  socket_pair first;
  socket_pair second;
  std::atomic<int32_t> results[2] = {{99}, {99}};
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      srv.tls.so = i == 0 ? first.server : second.server;
      int32_t r = srv.tls.attach(server_ctx);
      if (r == 0) r = srv.tls.handshake();
      results[i] = r;
      if (i == 1 && r == 0) {
        char buf[8];
        if (srv.tls.recv(buf, sizeof buf) != 2) results[i] = -2;
      }
      srv.tls.close();
    }
  });
  {
    tls_client old_client(first.client, TLS1_VERSION, TLS1_1_VERSION, nullptr, "ALL:@SECLEVEL=0");
    EXPECT_NE(old_client.connect(), 1);
    ERR_clear_error();
  }
  tls_client c(second.client);
  EXPECT_EQ(c.connect(), 1);
  EXPECT_TRUE(c.write_all("ok", 2));
  server.join();
  EXPECT_EQ(results[0].load(), -1);
  EXPECT_EQ(results[1].load(), 0);
}

TEST_F(TransportTls, CloseWhileTheWriterSendsEndsItsSendAndFreesOnce) {
  session s(server_ctx);
  tls_client c(s.pair.client);
  ASSERT_EQ(c.connect(), 1);
  ASSERT_EQ(s.handshake_done(), 0);
  q_tls_t& t = s.srv.tls;
  SSL_set_ex_data(t.ssl.load(), free_index(), &marker);
  freed = 0;

  // The client reads nothing, so the writer blocks in its raw send.
  std::vector<uint8_t> data(8 * tls_send_chunk, 0x5A);
  std::atomic<int32_t> result{99};
  std::thread::id writer_id;
  std::atomic<pid_t> writer_tid{0};
  std::thread writer([&] {
    writer_tid = test_blocked::self();
    result = t.send(data.data(), static_cast<int32_t>(data.size()));
  });
  writer_id = writer.get_id();
  while (writer_tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(test_blocked::wait_in(writer_tid.load(), {SYS_sendto, SYS_sendmsg, SYS_write}));
  EXPECT_EQ(result.load(), 99);  // still inside tls.send
  EXPECT_EQ(t.refs.load(), 2);   // the owner and the writer
  t.close();
  writer.join();
  EXPECT_LE(result.load(), 0);
  EXPECT_EQ(t.err_tls.load(), 0);  // the socket failed, not TLS
  EXPECT_EQ(freed.load(), 1);
  {
    std::lock_guard<std::mutex> g(freed_mutex);
    EXPECT_EQ(freed_on, writer_id);  // the last reference was the writer's
  }
  EXPECT_EQ(t.refs.load(), 0);
  // Operations after the close run raw on no socket.
  char buf[4];
  EXPECT_EQ(t.send(buf, 4), -1);
}

// A send that, the first time, waits until the other thread has closed the transport and then
// reports the bytes as sent: the writer goes on to its next check and finds the object gone.
std::atomic<bool> hold_first_send{false};
std::atomic<bool> first_send_held{false};
q_tls_t* held_transport = nullptr;
int32_t send_held(platform::socket_t so, const void* b, int32_t n, int32_t f) {
  if (hold_first_send.exchange(false)) {
    first_send_held = true;
    while (held_transport->ssl.load() != nullptr)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return n;
  }
  return platform::net_send(so, b, n, f);
}

TEST_F(TransportTls, CloseFoundAtTheWritersNextCheckEndsItsSendWithMinusOne) {
  calls_guard g;
  tls_socket_calls.send = send_held;
  session s(server_ctx);
  tls_client c(s.pair.client);
  ASSERT_EQ(c.connect(), 1);
  ASSERT_EQ(s.handshake_done(), 0);
  q_tls_t& t = s.srv.tls;
  SSL_set_ex_data(t.ssl.load(), free_index(), &marker);
  freed = 0;
  held_transport = &t;
  hold_first_send = true;
  first_send_held = false;
  std::vector<uint8_t> data(2 * tls_send_chunk, 0x33);
  std::atomic<int32_t> result{99};
  std::thread writer([&] { result = t.send(data.data(), static_cast<int32_t>(data.size())); });
  while (!first_send_held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  t.close();  // returns once the writer's send has come back
  writer.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(t.err_tls.load(), -1);
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(t.refs.load(), 0);
}

// A send that is held until the other thread has begun to close the transport, then looks
// whether its socket is still open, and fails, as on a socket the other thread has shut down.
std::atomic<bool> slow_sends{false};
std::atomic<bool> slow_send_entered{false};
std::atomic<bool> open_while_held{false};
q_tls_t* closing_transport = nullptr;
int32_t send_slowly(platform::socket_t so, const void* b, int32_t n, int32_t f) {
  if (slow_sends.load()) {
    slow_send_entered = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Held until the close has shut the socket down, not merely taken it from the transport:
    // a send between the two would still reach the old peer and succeed.
    // A socket shut down both ways polls as hung up.
    auto shut_down = [so] {
      pollfd p{static_cast<int>(so), 0, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    };
    while ((closing_transport->so.load() != platform::invalid_socket || !shut_down()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    open_while_held = ::fcntl(static_cast<int>(so), F_GETFD) != -1;
  }
  return platform::net_send(so, b, n, f);
}

TEST_F(TransportTls, NextConnectionStartsOnlyAfterTheWriterLeftThePrevious) {
  calls_guard g;
  tls_socket_calls.send = send_slowly;
  server_transport srv;
  socket_pair first;
  socket_pair second;
  q_tls_t& t = srv.tls;
  t.so = first.server;
  std::thread hs([&] {
    if (t.attach(server_ctx) == 0) (void)t.handshake();
  });
  {
    tls_client c(first.client);
    ASSERT_EQ(c.connect(), 1);
    hs.join();
  }
  SSL_set_ex_data(t.ssl.load(), free_index(), &marker);
  freed = 0;
  closing_transport = &t;
  open_while_held = false;
  slow_sends = true;
  std::atomic<int32_t> result{99};
  slow_send_entered = false;
  std::thread writer([&] { result = t.send("late", 4); });
  while (!slow_send_entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The reader ends the connection while the writer is still inside, and takes the next one.
  // The close comes back only when the writer has left the old socket, which it then releases,
  // so that the writer's late send can never reach the next connection, which may get its number.
  t.close();
  EXPECT_TRUE(open_while_held.load()) << "the descriptor was released under the writer's send";
  slow_sends = false;
  EXPECT_EQ(freed.load(), 1);  // the previous object went with the writer's reference
  t.so = second.server;
  ASSERT_EQ(t.attach(server_ctx), 0);
  EXPECT_EQ(t.refs.load(), 1);
  writer.join();
  EXPECT_LE(result.load(), 0);

  std::thread hs2([&] { EXPECT_EQ(t.handshake(), 0); });
  tls_client c2(second.client);
  EXPECT_EQ(c2.connect(), 1);
  hs2.join();
  EXPECT_EQ(t.send("next", 4), 4);
  char buf[4];
  ASSERT_TRUE(c2.read_exact(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "next");
}

}  // namespace
