// The accept loop against real loopback clients, with this test's own accept in place of the
// platform's, so that every failure of accept can be shown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <ostream>
#include <string>
#include <thread>

#include "console/log.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "server/q_socket.h"
#include "server/upgrade_watch.h"
#include "tests/support/test_log.h"

namespace {

std::mutex& script_mutex = *new std::mutex;
std::deque<uint32_t>& failures = *new std::deque<uint32_t>;  // codes the next accepts fail with
int accept_calls = 0;
int leavers_given = 0;  // failures handed out so far that make a reader leave

std::string output() { return test_log::text(); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls for a minute: generous for a loaded machine.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Connections waiting in the backlog of the listening socket on `port`, from /proc/net/tcp.
int backlog_of(uint16_t port) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return -1;
  char line[512];
  int waiting = -1;
  char local[64];
  unsigned state = 0, tx = 0, rx = 0;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, " %*d: %63s %*s %x %x:%x", local, &state, &tx, &rx) == 4 && state == 0x0A &&
        std::strstr(local, want) && std::strlen(std::strstr(local, want)) == 5)
      waiting = static_cast<int>(rx);
  }
  std::fclose(f);
  return waiting;
}

}  // namespace

namespace platform {

// Fails with the scripted codes first, then accepts for real. A failure that makes a reader
// leave, scripted after another such, is given only once the first has been taken for the stop:
// otherwise the second reader may get there first, and the order the script shows is lost.
socket_t net_accept(socket_t so, sockaddr_v4* address, int32_t* address_size) {
  uint32_t code = 0;
  bool after_first_leaver = false;
  {
    std::lock_guard<std::mutex> lock(script_mutex);
    ++accept_calls;
    if (!failures.empty()) {
      code = failures.front();
      failures.pop_front();
      const bool leaves = code != wsa_econnreset && code != wsa_emfile && code != wsa_enobufs;
      after_first_leaver = leaves && leavers_given++ > 0;
    }
  }
  if (code != 0) {
    if (after_first_leaver) (void)eventually([] { return stopping.load() != 0; });
    set_last_error(code);
    return socket_error;
  }
  sockaddr_in in{};
  socklen_t size = sizeof in;
  int fd = ::accept(so, reinterpret_cast<sockaddr*>(&in), &size);
  if (fd < 0) {
    set_last_error(errno == EINVAL || errno == EBADF ? wsa_eintr : wsa_econnreset);
    return socket_error;
  }
  address->family = in.sin_family;
  address->port_be = in.sin_port;
  address->addr_be = in.sin_addr.s_addr;
  *address_size = 16;
  return fd;
}

}  // namespace platform

namespace {

alignas(Q_SOCKET) unsigned char storage[sizeof(Q_SOCKET)];

// A port nobody listens on now, at random below the kernel's ephemeral range (as the end-to-end
// harness picks them): a port the kernel handed out and took back could go to another test's
// outgoing connection before the server binds it.
uint16_t free_port() {
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> in_range(20000, 32767);
  for (int tries = 0; tries < 200; ++tries) {
    const auto port = static_cast<uint16_t>(in_range(pick));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free port among 200 tries";
  return 0;
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Q_SOCKET* start_server(uint16_t port, uint16_t connections) {
  log_set_sink(test_log::sink);  // added to, never cleared: each test runs in a process of its own
  std::memset(storage, 0, sizeof storage);
  Q_DEFAULTS d;
  d.port_local = port;
  d.connections = connections;
  Q_SOCKET* s = new (storage) Q_SOCKET(d);
  // Without the console's stop signal the network start returns once the readers are released.
  EXPECT_EQ(s->net_start(), 0);
  return s;
}

TEST(AcceptLoop, ResetIsRetriedSilentlyAndOtherFailuresReportedOnce) {
  {
    std::lock_guard<std::mutex> lock(script_mutex);
    failures = {platform::wsa_econnreset, platform::wsa_econnreset, platform::wsa_eacces,
                platform::wsa_einval};
  }
  const uint16_t port = free_port();
  Q_SOCKET* s = start_server(port, 4);
  // Two readers leave for good (the first failure other than a reset, then one more).
  ASSERT_TRUE(eventually([] { return stopping.load() != 0; }));
  ASSERT_TRUE(eventually([] {
    std::lock_guard<std::mutex> lock(script_mutex);
    return failures.empty();
  }));
  // Both have left (their slots no longer run) and the first has printed its report.
  ASSERT_TRUE(eventually([s] {
    int left = 0;
    for (int i = 0; i < 4; ++i) left += s->tasks[i].running == 0;
    return left == 2 && output().find("   ^ERROR: ") != std::string::npos;
  })) << output();

  const std::string report = output();
  EXPECT_EQ(count(report, "!! server "), 1u) << report;
  EXPECT_NE(report.find("   ^ERROR: 10013, "), std::string::npos) << report;
  EXPECT_EQ(report.find("10054"), std::string::npos) << report;
  EXPECT_EQ(report.find("10022"), std::string::npos) << "a later failing reader leaves silently";

  // The readers left still serve: connect and close, and see the SYN and fin lines.
  int c = connect_to(port);
  ASSERT_GE(c, 0);
  ::close(c);
  EXPECT_TRUE(eventually([] { return output().find(".fin  active 00/04") != std::string::npos; }))
      << output();
  EXPECT_NE(output().find(":: SYN from 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(active.load(), 0);
  EXPECT_EQ(s->constructed, 1);
}

// Out of descriptors, memory or buffers: said once per spell, tried again after a pause, and no
// reader leaves; once an accept succeeds, the next spell is said again.
TEST(AcceptLoop, ExhaustionIsSaidOnceAndRetried) {
  {
    std::lock_guard<std::mutex> lock(script_mutex);
    failures = {platform::wsa_emfile, platform::wsa_emfile, platform::wsa_enobufs, platform::wsa_emfile};
  }
  const uint16_t port = free_port();
  start_server(port, 2);
  ASSERT_TRUE(eventually([] {
    std::lock_guard<std::mutex> lock(script_mutex);
    return failures.empty();
  }));
  int c = connect_to(port);
  ASSERT_GE(c, 0);
  ::close(c);
  ASSERT_TRUE(eventually([] { return output().find(".fin  active 00/02") != std::string::npos; })) << output();
  std::string report = output();
  EXPECT_EQ(count(report, "!! server "), 1u) << report;
  EXPECT_NE(report.find("   ^ERROR: 10024, "), std::string::npos) << report;
  EXPECT_EQ(report.find("10055"), std::string::npos) << report;
  EXPECT_EQ(stopping.load(), 0) << "no reader left";

  {
    std::lock_guard<std::mutex> lock(script_mutex);
    failures = {platform::wsa_enobufs};
  }
  // Both readers wait in accept: the scripted failure comes with the next connection's accept.
  int d = connect_to(port);
  ASSERT_GE(d, 0);
  ::close(d);
  ASSERT_TRUE(eventually([] { return count(output(), ".fin  active 00/02") == 2; })) << output();
  report = output();
  EXPECT_EQ(count(report, "!! server "), 2u) << report;
  EXPECT_NE(report.find("   ^ERROR: 10055, "), std::string::npos) << report;
  EXPECT_EQ(stopping.load(), 0);
}

// The watch on the upgrade, with its time given by hand: a connection that sends nothing is closed
// once the limit has passed, not a millisecond before, and its slot serves the next client; the
// upgraded connection beside it is never touched.
TEST(AcceptLoop, StalledUpgradeClosedAtTheLimitWhileOthersServe) {
  const uint16_t port = free_port();
  Q_SOCKET* s = start_server(port, 2);
  const uint32_t limit = s->upgrade_limit_ms;
  EXPECT_EQ(limit, 10000u);
  int upgraded = connect_to(port);
  ASSERT_GE(upgraded, 0);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: a\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(::send(upgraded, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char reply[512];
  ASSERT_GT(::recv(upgraded, reply, sizeof reply, 0), 0);
  int idle = connect_to(port);
  ASSERT_GE(idle, 0);
  Q_TASK* watched = nullptr;
  ASSERT_TRUE(eventually([&] {
    for (uint32_t i = 0; i < 2; ++i)
      if (s->tasks[i].upgrade_since.load() > 0) watched = &s->tasks[i];
    return watched != nullptr;
  }));
  const int64_t since = watched->upgrade_since.load();
  EXPECT_EQ(close_stalled_upgrades(s->tasks, 2, since + limit - 1, limit), 0u) << "not yet";
  EXPECT_EQ(close_stalled_upgrades(s->tasks, 2, since + limit, limit), 1u);
  EXPECT_EQ(close_stalled_upgrades(s->tasks, 2, since + 10 * limit, limit), 0u) << "closed once";
  char sink[16];
  EXPECT_EQ(::recv(idle, sink, sizeof sink, 0), 0) << "the server closed the idle connection";
  ASSERT_TRUE(eventually([] { return output().find(".fin  active 01/02") != std::string::npos; })) << output();

  // The upgraded connection still serves; the freed slot takes the next client.
  const unsigned char frame[] = {0x81, 0x86, 1, 2, 3, 4, 'd' ^ 1, 'o' ^ 2, 'w' ^ 3, 'n' ^ 4, ' ' ^ 1, 'Q' ^ 2};
  ASSERT_EQ(::send(upgraded, frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
  unsigned char ok[6];
  ASSERT_EQ(::recv(upgraded, ok, sizeof ok, MSG_WAITALL), 6);
  EXPECT_EQ(std::memcmp(ok, "\x81\x04OK\r\n", 6), 0);
  int next = connect_to(port);
  ASSERT_GE(next, 0);
  ASSERT_EQ(::send(next, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_GT(::recv(next, reply, sizeof reply, 0), 0);
  EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 101");
  EXPECT_EQ(output().find("!!"), std::string::npos) << output();
  ::close(idle);
  ::close(upgraded);
  ::close(next);
  EXPECT_TRUE(eventually([] { return active.load() == 0; }));
}

// Slots that slow clients cannot hold, with the time given by hand: when every slot is taken and
// a newcomer waits, the connection that has waited longest for its upgrade is closed, once, and
// its slot takes the newcomer; an upgraded connection is never the one, and nothing is closed
// while a slot is free or no one waits.
TEST(AcceptLoop, TheLongestWaitingMakesRoomForANewcomer) {
  const uint16_t port = free_port();
  Q_SOCKET* s = start_server(port, 3);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: a\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  int upgraded = connect_to(port);
  ASSERT_GE(upgraded, 0);
  ASSERT_EQ(::send(upgraded, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char reply[512];
  ASSERT_GT(::recv(upgraded, reply, sizeof reply, 0), 0);
  int older = connect_to(port), newer = connect_to(port);
  ASSERT_GE(older, 0);
  ASSERT_GE(newer, 0);
  ASSERT_TRUE(eventually([s] {
    int watched = 0;
    for (uint32_t i = 0; i < 3; ++i) watched += s->tasks[i].upgrade_since.load() > 0;
    return watched == 2;
  }));
  // Which slot holds which is the system's choice: the older one is the one accepted first.
  int64_t first = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    const int64_t since = s->tasks[i].upgrade_since.load();
    if (since > 0 && (first == 0 || since < first)) first = since;
  }
  const int32_t oldest = longest_waiting_slot(s->tasks, 3);
  ASSERT_GE(oldest, 0);
  EXPECT_EQ(s->tasks[oldest].upgrade_since.load(), first);
  EXPECT_EQ(s->tasks[oldest].upgraded.load(), 0);

  const int64_t came = first;
  EXPECT_EQ(make_room_for_newcomer(s->tasks, 3, true, true, came + newcomer_evicts_after_ms - 1), 0u)
      << "a connection whose request may still be on its way keeps its slot";
  const int64_t now = came + newcomer_evicts_after_ms + 1000;  // both have waited long enough
  EXPECT_EQ(make_room_for_newcomer(s->tasks, 3, false, true, now), 0u) << "a slot is free";
  EXPECT_EQ(make_room_for_newcomer(s->tasks, 3, true, false, now), 0u) << "no one waits";
  EXPECT_EQ(make_room_for_newcomer(s->tasks, 3, true, true, now), 1u);
  EXPECT_LE(s->tasks[oldest].upgrade_since.load(), 0) << "closed (marked, or its reader already done)";
  // Of the two idle connections, one was closed: the other, and the upgraded one, stay open.
  ASSERT_TRUE(eventually([] { return count(output(), ".fin  active 02/03") == 1; })) << output();
  EXPECT_EQ(count(output(), "that waited longest for its upgrade is closed for a newcomer"), 1u) << output();
  char sink[16];
  const int closed = ::recv(older, sink, sizeof sink, MSG_DONTWAIT) == 0 ? older : newer;
  EXPECT_EQ(::recv(closed, sink, sizeof sink, MSG_DONTWAIT), 0) << "the longest waiting one was closed";
  const int open = closed == older ? newer : older;
  EXPECT_LT(::recv(open, sink, sizeof sink, MSG_DONTWAIT), 0) << "the other still waits";

  // Only the upgraded and one unfinished connection left: the next eviction takes the
  // unfinished one, and then none is left to take.
  EXPECT_TRUE(eventually([s] { return longest_waiting_slot(s->tasks, 3) >= 0; }));
  EXPECT_EQ(make_room_for_newcomer(s->tasks, 3, true, true, now + 1), 1u);
  EXPECT_EQ(::recv(open, sink, sizeof sink, 0), 0);
  ASSERT_TRUE(eventually([] { return count(output(), ".fin  active 01/03") == 1; })) << output();
  EXPECT_EQ(longest_waiting_slot(s->tasks, 3), -1);
  EXPECT_EQ(make_room_for_newcomer(s->tasks, 3, true, true, now + 2), 0u) << "an upgraded one is never closed";
  // Said once for the spell of this address.
  EXPECT_EQ(count(output(), "closed for a newcomer"), 1u) << output();
  const unsigned char frame[] = {0x81, 0x86, 1, 2, 3, 4, 'd' ^ 1, 'o' ^ 2, 'w' ^ 3, 'n' ^ 4, ' ' ^ 1, 'Q' ^ 2};
  ASSERT_EQ(::send(upgraded, frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
  unsigned char ok[6];
  ASSERT_EQ(::recv(upgraded, ok, sizeof ok, MSG_WAITALL), 6);
  ::close(older);
  ::close(newer);
  ::close(upgraded);
  EXPECT_TRUE(eventually([] { return active.load() == 0; }));
}

// The cap on connections of one address waiting for their upgrade: a newcomer of an address that
// holds four slots that have waited a second or more makes the longest waiting of them close;
// new, upgraded and closing ones do not count, nor those of another address.
TEST(AcceptLoop, AnAddressMayHoldOnlyAFewWaitingSlots) {
  const uint16_t port = free_port();
  Q_SOCKET* s = start_server(port, 8);
  int fds[5];
  for (int& fd : fds) {
    fd = connect_to(port);
    ASSERT_GE(fd, 0);
  }
  ASSERT_TRUE(eventually([s] {
    int watched = 0;
    for (uint32_t i = 0; i < 8; ++i) watched += s->tasks[i].upgrade_since.load() > 0;
    return watched == 5;
  }));
  const uint32_t here = 0x0100007F;  // 127.0.0.1, as the system keeps it
  int64_t latest = 0;
  for (uint32_t i = 0; i < 8; ++i) latest = std::max(latest, s->tasks[i].upgrade_since.load());
  const int64_t counted = latest + waiting_counts_after_ms;  // every one has waited long enough then
  EXPECT_EQ(upgrade_watch_cap(s->tasks, 8, 0x0200007F, counted), 0u) << "another address";
  EXPECT_EQ(upgrade_watch_cap(s->tasks, 8, here, latest), 0u) << "not yet a second old, each";
  const int32_t oldest = longest_waiting_slot(s->tasks, 8);
  ASSERT_GE(oldest, 0);
  EXPECT_EQ(upgrade_watch_cap(s->tasks, 8, here, counted), 1u) << "five waiting: the oldest goes";
  EXPECT_LE(s->tasks[oldest].upgrade_since.load(), 0) << "closed (marked, or its reader already done)";
  ASSERT_TRUE(eventually([] { return count(output(), ".fin  active 04/08") == 1; })) << output();
  EXPECT_EQ(upgrade_watch_cap(s->tasks, 8, here, counted), 1u) << "four waiting: at the cap, one more goes";
  ASSERT_TRUE(eventually([] { return count(output(), ".fin  active 03/08") == 1; })) << output();
  EXPECT_EQ(upgrade_watch_cap(s->tasks, 8, here, counted), 0u) << "three waiting";
  EXPECT_EQ(count(output(), "127.0.0.1 has 4 connections waiting for their upgrade: the one that waited longest"),
            1u) << "said once in a spell: " << output();
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(eventually([] { return active.load() == 0; }));
}

TEST(AcceptLoop, BacklogHoldsTheClientBeyondTheSlots) {
  const uint16_t port = free_port();
  start_server(port, 2);
  int a = connect_to(port), b = connect_to(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(eventually([] { return active.load() == 2; }));
  int c = connect_to(port);  // waits in the backlog: no reader is free
  ASSERT_GE(c, 0);
  EXPECT_TRUE(eventually([port] { return backlog_of(port) == 1; })) << backlog_of(port);
  EXPECT_EQ(active.load(), 2);
  ::close(a);
  EXPECT_TRUE(eventually([] { return count(output(), ":: SYN from") == 3; })) << output();
  ::close(b);
  ::close(c);
  EXPECT_TRUE(eventually([] { return active.load() == 0; }));
}

struct plain_case {
  const char* name;
  const char* first_bytes;  // nullptr: nothing at all
};

std::ostream& operator<<(std::ostream& out, const plain_case& c) { return out << c.name; }

class PlainRequest : public ::testing::TestWithParam<plain_case> {};

TEST_P(PlainRequest, ClosedWithoutAMessage) {
  const uint16_t port = free_port();
  start_server(port, 1);
  int c = connect_to(port);
  ASSERT_GE(c, 0);
  const char* bytes = GetParam().first_bytes;
  if (bytes) {
    ASSERT_EQ(::send(c, bytes, std::strlen(bytes), 0), static_cast<ssize_t>(std::strlen(bytes)));
  }
  ::shutdown(c, SHUT_WR);
  char sink[16];
  EXPECT_EQ(::recv(c, sink, sizeof sink, 0), 0) << "the server closes the connection";
  ::close(c);
  ASSERT_TRUE(eventually([] { return output().find(".fin  active 00/01") != std::string::npos; }));
  const std::string text = output();
  EXPECT_EQ(text.find("Invalid"), std::string::npos) << text;
  EXPECT_EQ(text.find("GET"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainRequest,
                         ::testing::Values(plain_case{"post", "POST / HTTP/1.1\r\n\r\n"},
                                           plain_case{"lower_case_get", "get / HTTP/1.1\r\n\r\n"},
                                           plain_case{"nothing", nullptr},
                                           plain_case{"client_hello_without_certificate",
                                                      "\x16\x03\x01\x00\x05\x01"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AcceptLoop, ControlBytesOfARequestAreShownEscaped) {
  const uint16_t port = free_port();
  start_server(port, 1);
  int c = connect_to(port);
  ASSERT_GE(c, 0);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: \x1b]0;owned\x07\x1b[2J\r\nX: \x9b\xc2\x9b\r\nUpgrade: websocket\r\n\r\n";
  ASSERT_EQ(::send(c, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char sink[256];
  while (::recv(c, sink, sizeof sink, 0) > 0) {
  }
  ::close(c);
  ASSERT_TRUE(eventually([] { return output().find(".fin  active 00/01") != std::string::npos; }));
  const std::string text = output();
  EXPECT_NE(text.find("Host: \\x1B]0;owned\\x07\\x1B[2J\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X: \\x9B\\xC2\\x9B\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  EXPECT_NE(text.find("\tInvalid or unsupported WebSocket handshake from the client!"),
            std::string::npos);
}

}  // namespace
