// tests/transport_raw_test.cpp -- the transport in raw mode: plain socket calls, their codes and
// their two retry rules, and close.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/net.h"
#include "transport/q_tls.h"
#include "transport/socket_calls.h"
#include "tests/support/blocked.h"
#include "transport_support.h"

namespace {

using transport_test::server_transport;
using transport_test::socket_pair;
using transport_test::tcp_pair;

// Restores the platform's socket calls after a test that replaced some.
struct calls_guard {
  q_socket_calls saved = tls_socket_calls;
  ~calls_guard() { tls_socket_calls = saved; }
};

TEST(TransportRaw, SendAndRecvAreThePlainSocketCalls) {
  server_transport t;
  socket_pair p;
  t.tls.so = p.server;
  EXPECT_EQ(t.tls.send("hello", 5), 5);
  char buf[16] = {};
  ASSERT_EQ(::recv(p.client, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);

  ASSERT_EQ(::send(p.client, "world!", 6, 0), 6);
  // A short read takes what the caller asks for and leaves the rest.
  EXPECT_EQ(t.tls.recv(buf, 4), 4);
  EXPECT_EQ(std::memcmp(buf, "worl", 4), 0);
  EXPECT_EQ(t.tls.recv(buf, sizeof buf), 2);
  EXPECT_EQ(std::memcmp(buf, "d!", 2), 0);

  // A request for nothing never yields a positive count (a Unix socket would wait for data
  // before it returns 0, so some is there).
  ASSERT_EQ(::send(p.client, "z", 1, 0), 1);
  EXPECT_LE(t.tls.recv(buf, 0), 0);
  EXPECT_EQ(t.tls.recv(buf, sizeof buf), 1);
  EXPECT_EQ(t.tls.send_raw("x", 1), 1);
}

TEST(TransportRaw, PeerCloseIsZero) {
  server_transport t;
  socket_pair p;
  t.tls.so = p.server;
  ::close(p.client);
  p.client = -1;
  char buf[8];
  platform::net_set_last_error(platform::wsa_enotconn);  // left by an earlier call
  EXPECT_EQ(t.tls.recv(buf, sizeof buf), 0);
  EXPECT_EQ(t.tls.err_recv.load(), 0u);
  EXPECT_EQ(platform::net_last_error(), 0u);
}

TEST(TransportRaw, FailuresGiveMinusOneAndTheSocketCode) {
  struct row {
    const char* what;
    bool send;
    uint32_t code;
  };
  // Each case: the connection's state, the call, and the Windows Sockets code it leaves.
  const row rows[] = {
      {"receive after the peer reset", false, platform::wsa_econnreset},
      {"send after the peer reset", true, platform::wsa_econnreset},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    server_transport t;
    tcp_pair p;
    t.tls.so = p.server;
    p.reset_client();
    pollfd reset{p.server, POLLIN, 0};
    ASSERT_EQ(poll(&reset, 1, 60000), 1) << "the reset arrives";
    char buf[8] = {};
    int32_t n = r.send ? t.tls.send(buf, sizeof buf) : t.tls.recv(buf, sizeof buf);
    if (r.send && n > 0) n = t.tls.send(buf, sizeof buf);  // the first may still be accepted
    EXPECT_EQ(n, -1);
    EXPECT_EQ(r.send ? t.tls.err_send.load() : t.tls.err_recv.load(), r.code);
  }
}

TEST(TransportRaw, NoSocketFailsWithNotASocket) {
  server_transport t;
  char buf[8] = {};
  EXPECT_EQ(t.tls.recv(buf, sizeof buf), -1);
  EXPECT_EQ(t.tls.err_recv.load(), platform::wsa_enotsock);
  EXPECT_EQ(t.tls.send(buf, sizeof buf), -1);
  EXPECT_EQ(t.tls.err_send.load(), platform::wsa_enotsock);
}

// ---- the retry rules, with failures injected where the system cannot give them on demand ----

std::atomic<int> interrupted_left{0};
std::atomic<int> recv_calls{0};
int32_t recv_interrupted(platform::socket_t so, void* b, int32_t n, int32_t f) {
  recv_calls++;
  if (interrupted_left.fetch_sub(1) > 0) {
    platform::net_set_last_error(platform::wsa_eintr);
    return -1;
  }
  return platform::net_recv(so, b, n, f);
}

TEST(TransportRaw, InterruptedReceiveIsCalledAgain) {
  calls_guard g;
  tls_socket_calls.recv = recv_interrupted;
  server_transport t;
  socket_pair p;
  t.tls.so = p.server;
  ASSERT_EQ(::send(p.client, "abc", 3, 0), 3);
  interrupted_left = 2;
  recv_calls = 0;
  char buf[8];
  EXPECT_EQ(t.tls.recv(buf, sizeof buf), 3);
  EXPECT_EQ(recv_calls.load(), 3);
  // The error of the interrupted calls is kept in err_recv; the thread's error was cleared.
  EXPECT_EQ(t.tls.err_recv.load(), platform::wsa_eintr);
  EXPECT_EQ(platform::net_last_error(), 0u);
}

int32_t recv_reset(platform::socket_t, void*, int32_t, int32_t) {
  recv_calls++;
  platform::net_set_last_error(platform::wsa_econnreset);
  return -1;
}

TEST(TransportRaw, OtherReceiveErrorsAreNotRetried) {
  calls_guard g;
  tls_socket_calls.recv = recv_reset;
  server_transport t;
  socket_pair p;
  t.tls.so = p.server;
  recv_calls = 0;
  char buf[8];
  EXPECT_EQ(t.tls.recv(buf, sizeof buf), -1);
  EXPECT_EQ(recv_calls.load(), 1);
  EXPECT_EQ(t.tls.err_recv.load(), platform::wsa_econnreset);
}

std::atomic<int> nobufs_left{0};
std::atomic<int> send_calls{0};
std::atomic<int> select_calls{0};
std::atomic<int> select_result{1};
int32_t send_nobufs(platform::socket_t so, const void* b, int32_t n, int32_t f) {
  send_calls++;
  if (nobufs_left.fetch_sub(1) > 0) {
    platform::net_set_last_error(platform::wsa_enobufs);
    return -1;
  }
  return platform::net_send(so, b, n, f);
}
int32_t select_counted(platform::socket_t so) {
  select_calls++;
  if (select_result.load() <= 0) {
    platform::net_set_last_error(platform::wsa_enotsock);
    return select_result.load();
  }
  return platform::net_select_writable(so);
}

TEST(TransportRaw, NoBufferSpaceWaitsUntilWritableAndSendsAgain) {
  calls_guard g;
  tls_socket_calls.send = send_nobufs;
  tls_socket_calls.select_writable = select_counted;
  server_transport t;
  socket_pair p;
  t.tls.so = p.server;
  nobufs_left = 2;
  send_calls = 0;
  select_calls = 0;
  select_result = 1;
  EXPECT_EQ(t.tls.send("ping", 4), 4);
  EXPECT_EQ(send_calls.load(), 3);
  EXPECT_EQ(select_calls.load(), 2);
  EXPECT_EQ(t.tls.err_send.load(), platform::wsa_enobufs);
  char buf[8];
  EXPECT_EQ(::recv(p.client, buf, sizeof buf, 0), 4);
}

TEST(TransportRaw, FailedWaitEndsTheSend) {
  calls_guard g;
  tls_socket_calls.send = send_nobufs;
  tls_socket_calls.select_writable = select_counted;
  server_transport t;
  socket_pair p;
  t.tls.so = p.server;
  nobufs_left = 1;
  send_calls = 0;
  select_calls = 0;
  select_result = -1;
  EXPECT_EQ(t.tls.send("ping", 4), -1);
  EXPECT_EQ(send_calls.load(), 1);
  EXPECT_EQ(select_calls.load(), 1);
  EXPECT_EQ(t.tls.err_send.load(), platform::wsa_enobufs);
}

// ---- close ----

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

// Reads and drops `n` bytes.
void drain(int so, size_t n) {
  char b[4096];
  while (n > 0) {
    ssize_t k = ::recv(so, b, std::min(sizeof b, n), 0);
    ASSERT_GT(k, 0);
    n -= static_cast<size_t>(k);
  }
}

TEST(TransportRaw, SendNowSendsWholeOrNothingAndNeverWaits) {
  server_transport t;
  socket_pair p;
  t.tls.so = p.server;
  EXPECT_EQ(t.tls.send_now("OK\r\n", 4), 4);
  char buf[8] = {};
  ASSERT_EQ(::recv(p.client, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::memcmp(buf, "OK\r\n", 4), 0);

  // A client that does not read: nothing is sent, at once.
  size_t queued = fill_until_blocked(p.server);
  ASSERT_GT(queued, 0u);
  EXPECT_EQ(t.tls.send_now("OK\r\n", 4), 0);
  drain(p.client, queued);
  EXPECT_EQ(t.tls.send_now("OK\r\n", 4), 4);
  ASSERT_EQ(::recv(p.client, buf, sizeof buf, 0), 4) << "only the second one came";

  // No socket: nothing sent either.
  t.tls.so = platform::invalid_socket;
  EXPECT_LE(t.tls.send_now("OK\r\n", 4), 0);
  t.tls.so = p.server;
}

TEST(TransportRaw, CloseLeavesNoSocketAndEndsTheConnection) {
  server_transport t;
  socket_pair p;
  t.tls.so = p.server;
  t.tls.close();
  EXPECT_EQ(t.tls.so.load(), platform::invalid_socket);
  EXPECT_EQ(t.tls.ssl.load(), nullptr);
  char buf[4];
  EXPECT_EQ(::recv(p.client, buf, sizeof buf, 0), 0);
  t.tls.close();  // a second close finds nothing to do
  EXPECT_EQ(t.tls.lock.valid.load(), 1);
}

TEST(TransportRaw, CloseWakesABlockedReceive) {
  server_transport t;
  socket_pair p;
  t.tls.so = p.server;
  std::atomic<int32_t> got{1};
  std::atomic<pid_t> reader_id{0};
  std::thread reader([&] {
    reader_id = test_blocked::self();
    char buf[8];
    got = t.tls.recv(buf, sizeof buf);
  });
  while (reader_id.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(test_blocked::wait_in(reader_id.load(), {SYS_recvfrom, SYS_read}));
  t.tls.close();
  reader.join();
  EXPECT_LE(got.load(), 0);
}

TEST(TransportRaw, DestroyClosesTheLockAndTheSocket) {
  server_transport t;
  socket_pair p;
  t.tls.so = p.server;
  t.tls.destroy();
  EXPECT_EQ(t.tls.lock.valid.load(), 0);
  EXPECT_EQ(t.tls.lock.handle.load(), nullptr);
  EXPECT_EQ(t.tls.so.load(), platform::invalid_socket);
}

}  // namespace
