// tests/websocket_loops_test.cpp -- the receive loop and the writer on a slot over loopback TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/log.h"
#include "input/pointer.h"
#include "platform/desktop.h"
#include "tests/support/blocked.h"
#include "tests/support/test_log.h"
#include "tests/support/ws_frames.h"
#include "transport/socket_calls.h"
#include "websocket/loops.h"
#include "websocket/q_task.h"

// The accept loop's flag belongs to the server, which this test does not link.
std::atomic<uint8_t> stopping{0};

namespace {

using namespace std::chrono_literals;
using namespace ws_frames;

// Receives counted as they begin: once the count has grown past a read, the reader has decoded
// what that read brought and waits for more.
std::atomic<int> receives_begun{0};
int32_t counted_recv(platform::socket_t so, void* buffer, int32_t length, int32_t flags) {
  receives_begun++;
  return platform::net_recv(so, buffer, length, flags);
}
struct counted_receives {
  q_socket_calls saved = tls_socket_calls;
  counted_receives() { tls_socket_calls.recv = counted_recv; }
  ~counted_receives() { tls_socket_calls = saved; }
  // Waits (a minute at most) until the reader begins a receive after the one now under way.
  static void next(int after) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (receives_begun.load() <= after && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
};

constexpr auto patience = 10s;  // generous: a shared, noisy machine

// Records the buttons pressed and released, from whichever thread injects them.
class button_recorder final : public platform::desktop_backend {
 public:
  button_recorder() { previous_ = platform::install_desktop(this); }
  ~button_recorder() override { platform::install_desktop(previous_); }

  void mouse_event(uint32_t flags, int32_t, int32_t, int32_t) override {
    std::lock_guard<std::mutex> hold(m_);
    events_.push_back(flags);
    cv_.notify_all();
  }
  void keybd_event(uint8_t, uint32_t) override {}
  // The cursor stays at (0, 0): each motion's target is its own (dx, dy).
  int32_t set_cursor_pos(int32_t x, int32_t y) override {
    std::lock_guard<std::mutex> hold(m_);
    moves_.push_back({x, y});
    return 1;
  }
  int32_t get_cursor_pos(platform::point* p) override {
    *p = {0, 0};
    return 1;
  }
  int32_t get_system_metrics(int32_t) override { return 0; }
  platform::window_t window_from_point(platform::point) override { return 0; }
  platform::window_t get_ancestor_root(platform::window_t) override { return 0; }
  uint32_t get_window_process_id(platform::window_t) override { return 0; }
  uint32_t process_image_path(uint32_t, char* path, uint32_t) override {
    path[0] = 0;
    return 0;
  }
  platform::window_t get_foreground_window() override { return 0; }
  int32_t set_foreground_window(platform::window_t) override { return 0; }
  // Batches as they end, by the number of events they held. While `hold_batch_end(true)` a
  // batch that holds events does not end until it is let go.
  void begin_batch() override {
    std::lock_guard<std::mutex> hold(m_);
    batch_start_ = events_.size();
  }
  void end_batch() override {
    std::unique_lock<std::mutex> hold(m_);
    if (events_.size() == batch_start_) return;
    in_batch_end_ = true;
    cv_.notify_all();
    cv_.wait_for(hold, patience, [&] { return !hold_end_; });
    in_batch_end_ = false;
    batches_.push_back(events_.size() - batch_start_);
    batch_start_ = events_.size();
  }
  void hold_batch_end(bool on) {
    std::lock_guard<std::mutex> hold(m_);
    hold_end_ = on;
    cv_.notify_all();
  }
  bool wait_in_batch_end() {
    std::unique_lock<std::mutex> hold(m_);
    return cv_.wait_for(hold, patience, [&] { return in_batch_end_; });
  }
  std::vector<size_t> batches() {
    std::lock_guard<std::mutex> hold(m_);
    return batches_;
  }

  // Waits until `n` events have been recorded; the events so far.
  std::vector<uint32_t> wait_for(size_t n) {
    std::unique_lock<std::mutex> hold(m_);
    cv_.wait_for(hold, patience, [&] { return events_.size() >= n; });
    return events_;
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(m_);
    return events_.size();
  }
  std::vector<std::pair<int32_t, int32_t>> moves() {
    std::lock_guard<std::mutex> hold(m_);
    return moves_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(m_);
    events_.clear();
    moves_.clear();
  }

 private:
  platform::desktop_backend* previous_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint32_t> events_;
  size_t batch_start_ = 0;
  std::vector<size_t> batches_;
  bool hold_end_ = false;
  bool in_batch_end_ = false;
  std::vector<std::pair<int32_t, int32_t>> moves_;
};

constexpr uint32_t left_down = platform::mouse_left_down;
constexpr uint32_t left_up = platform::mouse_left_up;

std::string logged() { return test_log::text(); }

// A connected loopback TCP pair: the server's end and the client's.
struct tcp_pair {
  int server = -1, client = -1;
  tcp_pair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = accept(l, nullptr, nullptr);
    ::close(l);
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~tcp_pair() {
    if (client >= 0) ::close(client);
  }
  void send(const bytes& b) const { ASSERT_EQ(::send(client, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  // Bytes that arrive within `wait`, until `n` have come.
  bytes receive(size_t n, std::chrono::milliseconds wait) const {
    bytes got;
    auto until = std::chrono::steady_clock::now() + wait;
    while (got.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t b[256];
      ssize_t k = ::recv(client, b, std::min(sizeof b, n - got.size()), 0);
      if (k <= 0) break;
      got.insert(got.end(), b, b + k);
    }
    return got;
  }
  void reset() {
    linger l{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(client);
    client = -1;
  }
};


// One slot in service with an upgraded connection on `link`, as the accept loop leaves it.
class websocket_loops : public ::testing::Test {
 protected:
  void SetUp() override {
    test_log::start();
    stopping = 0;
  }
  void TearDown() override {
    if (reader.valid()) reader.wait_for(patience);
    test_log::stop();
  }

  void build(uint32_t ram_size) {
    region.assign(2 * ram_size, 0);
    task.ram = region.data();
    task.ram_out = region.data() + ram_size;
    task.ram_size = ram_size;
    task.index = 7;
    task.running = 1;
    // A fresh slot: a round of a test before this one leaves its counts behind.
    task.ws.batches = 0;
    task.event_w.create(false);
  }
  void connect(tcp_pair& link, int32_t version = 13) {
    task.ws.serial.fetch_add(1);
    task.connected = 1;
    task.ws.tls.so = link.server;
    task.ws.send_buf = task.ram_out;
    task.ws.send_size = task.ram_size;
    task.ws.incomplete = task.ws.more = task.ws.fragmented = 0;
    task.ws.version = version;
    task.ws.opcode_mode = 1;
    task.ws.utf8_pending = 3;
    task.ws.utf8_start = 1;
    task.ws.open = 1;
    task.upgraded = 1;
  }
  void disconnect() {
    task.ws.tls.close();
    task.upgraded = 0;
    task.connected = 0;
    task.ws.open = 0;
  }
  void start_reader() {
    reader = std::async(std::launch::async, [this] { return recv_loop(&task); });
  }
  int32_t reader_result() {
    if (reader.wait_for(patience) != std::future_status::ready) return -999;
    return reader.get();
  }
  bool woken(uint32_t ms) { return task.event_w.wait(ms) == 0; }

  button_recorder desktop;
  Q_TASK task;
  bytes region;
  std::future<int32_t> reader;
};

TEST_F(websocket_loops, two_frames_in_one_read_give_one_caret_and_one_wake_up) {
  build(4096);
  tcp_pair link;
  connect(link);
  link.send(text("down L") + text("up L"));  // in hand before the first read
  start_reader();
  EXPECT_EQ(desktop.wait_for(2), (std::vector<uint32_t>{left_down, left_up}));
  EXPECT_TRUE(woken(10000));
  EXPECT_FALSE(woken(200)) << "one batch, one wake-up";
  ::shutdown(link.client, SHUT_WR);
  EXPECT_EQ(reader_result(), 0);
  EXPECT_EQ(logged(), "^");
}

// One read's messages are one batch of input, which leaves before their acknowledgement.
TEST_F(websocket_loops, the_input_of_one_read_leaves_in_one_batch_before_its_ok) {
  build(4096);
  task.write = 1;  // the reader sends the acknowledgement itself
  tcp_pair link;
  connect(link);
  desktop.hold_batch_end(true);
  link.send(text("down L") + text("up L, down L") + text("up L"));  // in hand before the first read
  start_reader();
  ASSERT_TRUE(desktop.wait_in_batch_end());
  EXPECT_EQ(link.receive(1, 200ms), bytes{}) << "no OK before the batch's input has left";
  desktop.hold_batch_end(false);
  EXPECT_EQ(link.receive(6, patience), ok_frame);
  EXPECT_EQ(desktop.wait_for(4).size(), 4u);
  EXPECT_EQ(desktop.batches(), (std::vector<size_t>{4}));
  ::shutdown(link.client, SHUT_WR);
  EXPECT_EQ(reader_result(), 0);
}

// The "^" of the further frames of a read are written in one piece, and still in their place
// among the lines the interpreter prints.
TEST_F(websocket_loops, carets_keep_their_place_among_printed_lines) {
  struct {
    uint8_t print;
    std::string log;
  } cases[] = {{0, "^^"}, {1, "^... (truncated)\n^"}};
  for (auto& c : cases) {
    test_log::start();
    build(4096);
    task.print = c.print;
    tcp_pair link;
    connect(link);
    size_t before = desktop.count();
    link.send(text("down L") + text("up L" + std::string(70, ' ')) + text("down L"));
    start_reader();
    EXPECT_EQ(desktop.wait_for(before + 3).size(), before + 3);
    ::shutdown(link.client, SHUT_WR);
    EXPECT_EQ(reader_result(), 0);
    EXPECT_EQ(logged(), c.log) << "print " << int(c.print);
    disconnect();
  }
}

// With a writer in service the reader sends a batch's acknowledgement itself when the socket
// takes it at once: one "OK\r\n" for the batch, and the writer is not woken.
TEST_F(websocket_loops, reader_acknowledges_a_batch_itself_when_the_socket_takes_it) {
  build(4096);
  task.write = 1;
  tcp_pair link;
  connect(link);
  link.send(text("down L") + text("up L"));
  start_reader();
  EXPECT_EQ(link.receive(6, patience), ok_frame);
  EXPECT_EQ(desktop.wait_for(2).size(), 2u);
  EXPECT_EQ(link.receive(1, 200ms), bytes{}) << "one acknowledgement for the batch";
  EXPECT_FALSE(woken(0));
  EXPECT_EQ(task.ws.batches.load(), 0u) << "nothing owed by the writer";
  link.send(text("down L"));
  EXPECT_EQ(link.receive(6, patience), ok_frame);
  ::shutdown(link.client, SHUT_WR);
  EXPECT_EQ(reader_result(), 0);
  EXPECT_EQ(logged(), "^");
}

// A client that sends and does not read, so that its socket takes nothing more: the reader
// hands every acknowledgement to the writer (here none runs) and goes on carrying out each
// command.
TEST_F(websocket_loops, client_that_does_not_read_does_not_hold_up_the_reader) {
  build(4096);
  task.write = 1;
  tcp_pair link;
  connect(link);
  static const char block[4096] = {};
  while (::send(link.server, block, sizeof block, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  start_reader();
  constexpr uint32_t commands = 50;
  for (uint32_t i = 0; i < commands; ++i) {
    link.send(text(i % 2 == 0 ? "down L" : "up L"));
    // One batch each: the next is sent once this one is carried out.
    ASSERT_EQ(desktop.wait_for(i + 1).size(), i + 1) << "command " << i;
    auto until = std::chrono::steady_clock::now() + patience;
    while (task.ws.batches.load() < i + 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(task.ws.batches.load(), commands) << "each batch handed to the writer";
  EXPECT_TRUE(woken(0));
  ::shutdown(link.client, SHUT_WR);
  EXPECT_EQ(reader_result(), 0);
}

TEST_F(websocket_loops, frame_split_at_every_boundary_waits_for_its_rest) {
  build(4096);
  tcp_pair link;
  connect(link);
  counted_receives receives;
  start_reader();
  bytes whole = text("down L");
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    size_t before = desktop.count();
    counted_receives::next(0);  // the reader waits in a receive
    const int begun = receives_begun.load();
    link.send(bytes(whole.begin(), whole.begin() + cut));
    counted_receives::next(begun);  // it has read and decoded the first part
    EXPECT_EQ(desktop.count(), before) << "cut " << cut << ": nothing carried out yet";
    EXPECT_FALSE(woken(0)) << "cut " << cut << ": the writer is not woken";
    link.send(bytes(whole.begin() + cut, whole.end()));
    EXPECT_EQ(desktop.wait_for(before + 1).size(), before + 1) << "cut " << cut;
    EXPECT_TRUE(woken(10000)) << "cut " << cut;
  }
  ::shutdown(link.client, SHUT_WR);
  EXPECT_EQ(reader_result(), 0);
  EXPECT_EQ(logged(), "");
}

TEST_F(websocket_loops, read_ending_inside_a_second_frame) {
  build(4096);
  tcp_pair link;
  connect(link);
  bytes second = text("up L");
  link.send(text("down L") + bytes(second.begin(), second.begin() + 3));
  start_reader();
  EXPECT_EQ(desktop.wait_for(1), (std::vector<uint32_t>{left_down}));
  EXPECT_FALSE(woken(200)) << "woken only once the second frame completes";
  link.send(bytes(second.begin() + 3, second.end()));
  EXPECT_EQ(desktop.wait_for(2), (std::vector<uint32_t>{left_down, left_up}));
  EXPECT_TRUE(woken(10000));
  ::shutdown(link.client, SHUT_WR);
  EXPECT_EQ(reader_result(), 0);
  EXPECT_EQ(logged(), "^");
}

TEST_F(websocket_loops, hybi00_frames_including_a_whole_one_at_the_end_of_the_read) {
  build(4096);
  tcp_pair link;
  connect(link, 8);
  link.send(hybi00("down L") + hybi00("up L"));
  start_reader();
  EXPECT_EQ(desktop.wait_for(2), (std::vector<uint32_t>{left_down, left_up}));
  EXPECT_TRUE(woken(10000));
  link.send(hybi00("down L"));
  EXPECT_EQ(desktop.wait_for(3).size(), 3u);
  EXPECT_TRUE(woken(10000));
  link.send(bytes{0x00, 0xFF});  // the hybi-00 close
  EXPECT_EQ(reader_result(), 0);
  EXPECT_EQ(logged(), "^");
}

TEST_F(websocket_loops, frames_of_every_form_in_arbitrary_pieces_are_carried_out_in_order) {
  build(1024);
  tcp_pair link;
  connect(link);
  start_reader();
  struct command {
    const char* text;
    uint32_t flags;
  };
  const command commands[] = {{"down L", platform::mouse_left_down}, {"up L", platform::mouse_left_up},
                              {"down R", platform::mouse_right_down}, {"up R", platform::mouse_right_up}};
  std::mt19937 rng(20261220);
  bytes stream;
  std::vector<uint32_t> expected;
  for (int i = 0; i < 300; ++i) {
    const command& c = commands[rng() % 4];
    // Trailing blanks lengthen a message without changing what it does: short and 16-bit forms.
    std::string payload = std::string(c.text) + std::string(rng() % 3 == 0 ? 130 + rng() % 300 : rng() % 40, ' ');
    bytes f = frame(0x81, payload);
    stream.insert(stream.end(), f.begin(), f.end());
    expected.push_back(c.flags);
  }
  for (size_t at = 0; at < stream.size();) {
    size_t piece = std::min<size_t>(stream.size() - at, 1 + rng() % 700);
    link.send(bytes(stream.begin() + at, stream.begin() + at + piece));
    at += piece;
    if (rng() % 8 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(desktop.wait_for(expected.size()), expected);
  ::shutdown(link.client, SHUT_WR);
  EXPECT_EQ(reader_result(), 0);
  std::string log = logged();
  EXPECT_EQ(log.find_first_not_of('^'), std::string::npos) << log;
}

// Each way a connection ends, and the reply it leaves before the TCP close: the close reply
// for a close, 1002 for a protocol error, 1009 for a frame the region cannot hold.
TEST_F(websocket_loops, connection_ends_with_its_reason) {
  const bytes normal{0x88, 0x02, 0x03, 0xE8};
  const bytes protocol_error{0x88, 0x02, 0x03, 0xEA};
  const bytes too_big{0x88, 0x02, 0x03, 0xF1};
  bytes big = text(std::string(1000, 'a'));
  struct {
    const char* what;
    bytes input;  // empty: the peer resets the connection
    bytes reply;
  } cases[] = {
      {"close frame", frame(0x88, "\x03\xE8") + text("down L"), normal},
      {"RSV bit", frame(0xC1, "x"), protocol_error},
      {"stray continuation", frame(0x80, "x"), protocol_error},
      {"reserved data opcode", frame(0x83, "x"), protocol_error},
      {"reserved control opcode", frame(0x8B, ""), protocol_error},
      {"close without FIN", frame(0x08, ""), protocol_error},
      {"ping without FIN", frame(0x09, "p"), protocol_error},
      {"ping of 126 bytes", frame(0x89, std::string(126, 'p')), protocol_error},
      {"frame larger than the region", bytes(big.begin(), big.begin() + 600), too_big},
      {"peer reset", {}, {}},
  };
  for (auto& c : cases) {
    test_log::start();
    build(256);
    tcp_pair link;
    connect(link);
    start_reader();
    if (c.input.empty())
      link.reset();
    else
      link.send(c.input);
    EXPECT_EQ(reader_result(), 0) << c.what;
    if (!c.input.empty()) {
      EXPECT_EQ(link.receive(c.reply.size() + 1, 300ms), c.reply) << c.what;
    }
    EXPECT_EQ(desktop.count(), 0u) << c.what;
    EXPECT_EQ(logged(), "") << c.what;
    EXPECT_FALSE(woken(0)) << c.what;
    if (!c.reply.empty()) {
      EXPECT_EQ(task.ws.version.load(), 0) << c.what << ": nothing may follow";
    }
    disconnect();
  }
}

// A ping's first byte alone in a read is a frame still arriving, not the end.
TEST_F(websocket_loops, a_ping_split_after_its_first_byte_is_answered) {
  build(4096);
  tcp_pair link;
  connect(link);
  counted_receives receives;
  start_reader();
  bytes ping = frame(0x89, "hi");
  counted_receives::next(0);
  const int begun = receives_begun.load();
  link.send(bytes(ping.begin(), ping.begin() + 1));
  counted_receives::next(begun);  // the first byte was read alone and decoded
  link.send(bytes(ping.begin() + 1, ping.end()));
  EXPECT_EQ(link.receive(4, patience), (bytes{0x8A, 0x02, 'h', 'i'}));
  ::shutdown(link.client, SHUT_WR);
  EXPECT_EQ(reader_result(), 0);
  EXPECT_EQ(logged(), "");
}

TEST_F(websocket_loops, read_failure_is_reported_unless_stopping) {
  for (bool running : {true, false}) {
    test_log::start();
    build(4096);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    task.ws.tls.so = fds[0];  // not a socket: the read fails with 10038
    task.ws.version = 13;
    task.running = running ? 1 : 0;
    EXPECT_EQ(recv_loop(&task), running ? 10038 : 0);
    std::string log = logged();
    if (running) {
      EXPECT_EQ(log.rfind("\n!! recv(7)\n\n   ^ERROR: 10038, ", 0), 0u) << log;
    } else {
      EXPECT_EQ(log, "");
    }
    task.ws.tls.so = -1;
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// The writer routine of the slot. It runs on a thread the test can join; the slot's thread
// record holds a thread of its own, which the writer closes on its way out as it does its own.
uint32_t finished_at_once(void*) { return 0; }

class websocket_writer : public websocket_loops {
 protected:
  // Started long before any client, as in the server: it waits in its connection loop (or has
  // left at once, when it has no event to wait on).
  void start_writer() {
    ASSERT_EQ(task.thread_w.start(finished_at_once, nullptr), 0u);
    writer_tid = 0;
    writer_left = false;
    writer = std::thread([this] {
      writer_tid = test_blocked::self();
      bootstrap_w(&task);
      writer_left = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!writer_left.load() && std::chrono::steady_clock::now() < deadline &&
           (writer_tid.load() == 0 || test_blocked::current_call(writer_tid.load()) != SYS_futex))
      std::this_thread::sleep_for(1ms);
  }
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> writer_left{false};
  void join_writer() {
    if (writer.joinable()) writer.join();
    EXPECT_EQ(task.running.load(), 0);
    EXPECT_EQ(task.event_r.valid.load(), 0) << "a reader still waiting for its start is released";
    EXPECT_EQ(task.thread_w.valid.load(), 0);
    EXPECT_EQ(task.thread_w.handle.load(), nullptr);
    EXPECT_EQ(task.ws.tls.so.load(), -1) << "the writer closes the transport on its way out";
  }
  // As the reader does on its way out; the writer then leaves. The socket is shut down before
  // the writer is joined and closed only afterwards, so that no send races with the close.
  void end_writer() {
    task.running = 0;
    task.event_w.close();
    int so = task.ws.tls.so.load();
    if (so >= 0) ::shutdown(so, SHUT_RDWR);
    join_writer();
    task.ws.tls.close();
  }
  void TearDown() override {
    if (writer.joinable()) end_writer();
    websocket_loops::TearDown();
  }
  std::thread writer;
};

TEST_F(websocket_writer, one_acknowledgement_per_batch_across_connections) {
  build(4096);
  task.event_r.create(false);
  start_writer();

  tcp_pair first;
  connect(first);
  task.event_w.signal();  // the upgrade: news of a connection, no acknowledgement yet
  EXPECT_EQ(first.receive(6, 300ms), bytes{}) << "nothing before the first batch";
  task.ws.batches = 1;
  task.event_w.signal();
  EXPECT_EQ(first.receive(6, patience), ok_frame);
  task.ws.batches = 2;
  task.event_w.signal();
  EXPECT_EQ(first.receive(6, patience), ok_frame);
  task.event_w.signal();  // a wake-up with no batch behind it
  EXPECT_EQ(first.receive(1, 200ms), bytes{});

  // The connection ends while the writer waits in its acknowledgement loop. The next
  // connection on the slot gets nothing for its upgrade, one acknowledgement per batch after.
  task.ws.batches = 0;
  disconnect();
  tcp_pair second;
  connect(second);
  task.event_w.signal();
  EXPECT_EQ(second.receive(1, 300ms), bytes{}) << "nothing before the new client has sent anything";
  task.ws.batches = 1;
  task.event_w.signal();
  EXPECT_EQ(second.receive(6, patience), ok_frame);
  task.ws.batches = 2;
  task.event_w.signal();
  EXPECT_EQ(second.receive(6, patience), ok_frame);

  end_writer();
  EXPECT_EQ(logged(), "");
}

// A ping's pong follows the acknowledgement of the batches before it, and precedes the one of
// the batches after it; a ping answered before anything was carried out comes first.
TEST_F(websocket_writer, pongs_keep_their_place_among_the_acknowledgements) {
  build(4096);
  task.write = 1;
  task.event_r.create(false);
  start_writer();
  tcp_pair link;
  connect(link);
  task.event_w.signal();
  start_reader();
  link.send(frame(0x89, "first"));
  bytes pong_first{0x8A, 5, 'f', 'i', 'r', 's', 't'};
  EXPECT_EQ(link.receive(pong_first.size(), patience), pong_first);
  link.send(text("touchmove 1,1") + frame(0x89, "") + text("touchmove 1,1") + frame(0x8A, "unasked"));
  bytes expected = ok_frame + bytes{0x8A, 0} + ok_frame;
  EXPECT_EQ(link.receive(expected.size(), patience), expected);
  EXPECT_EQ(link.receive(1, 300ms), bytes{}) << "the pong got nothing";
  ::shutdown(link.client, SHUT_WR);
  EXPECT_EQ(reader_result(), 0);
  disconnect();
  end_writer();
}

// The writer wakes for a connection's last batch and is held up at the send lock; meanwhile that
// connection ends and the next client is accepted, with no upgrade response yet. Nothing may
// reach the new client before it is upgraded; then each batch gets its one acknowledgement.
// Each step waits for the state it needs, seen from outside the writer: its thread asleep on the
// futex word of an event (the Linux layer's event is that word, at the start of its object),
// and the closing thread held in its wait for the writer's use of the socket.
TEST_F(websocket_writer, a_late_wake_up_never_precedes_the_next_upgrade_response) {
  enum class woken { while_open, between_close_and_flags };
  for (woken when : {woken::while_open, woken::between_close_and_flags}) {
    SCOPED_TRACE(when == woken::while_open ? "while open" : "between the close and the flags");
    build(4096);
    task.event_r.create(false);
    start_writer();
    const pid_t w = writer_tid.load();
    const auto word_of = [](Q_EVENT& e) { return reinterpret_cast<unsigned long>(e.handle.load()); };
    tcp_pair first;
    connect(first);
    // The upgrade's wake-up: the writer wakes, finds nothing owed and sleeps on the event again.
    const long blocked_before = test_blocked::blocked_count(w);
    task.event_w.signal();
    ASSERT_TRUE(test_blocked::wait_until([&] {
      return test_blocked::blocked_count(w) > blocked_before && test_blocked::futex_word(w) == word_of(task.event_w);
    })) << "the writer took the upgrade's wake-up and waits for the next";

    ASSERT_EQ(task.ws.send_lock.wait(0), 0u);
    if (when == woken::between_close_and_flags) task.ws.tls.close();  // open still set
    task.ws.batches = 1;
    task.event_w.signal();
    if (when == woken::while_open) {
      ASSERT_TRUE(test_blocked::wait_until([&] { return test_blocked::futex_word(w) == word_of(task.ws.send_lock); }))
          << "the writer is held at the send lock";
    } else {
      // No socket: the send fails at once, and the writer leaves the connection's loop.
      ASSERT_TRUE(test_blocked::wait_until([&] {
        return task.connected.load() == 0 && test_blocked::futex_word(w) == word_of(task.event_w);
      })) << "the writer left the connection and waits for the next";
    }
    tcp_pair second;
    std::atomic<pid_t> closer{0};
    std::atomic<bool> accepted{false};
    std::thread accept_next([&] {
      closer = test_blocked::self();
      disconnect();
      task.ws.serial.fetch_add(1);
      task.connected = 1;
      task.ws.tls.so = second.server;
      accepted = true;
    });
    if (when == woken::while_open) {
      // The close has taken the socket and waits, polling, until the writer lets go of it.
      ASSERT_TRUE(test_blocked::wait_until([&] {
        return closer.load() != 0 && task.ws.tls.so.load() == platform::invalid_socket &&
               test_blocked::wait_in(closer.load(), {SYS_sched_yield, SYS_nanosleep, SYS_clock_nanosleep});
      })) << "the close waits for the writer's send";
      EXPECT_FALSE(accepted.load());
      EXPECT_EQ(test_blocked::futex_word(w), word_of(task.ws.send_lock)) << "the writer is still held";
    } else {
      ASSERT_TRUE(test_blocked::wait_until([&] { return accepted.load(); }));
    }
    task.ws.send_lock.signal();
    accept_next.join();
    EXPECT_EQ(second.receive(1, 300ms), bytes{}) << "no frame before the upgrade response";
    EXPECT_EQ(task.connected.load(), 1);

    task.ws.serial.fetch_sub(1);  // connect() counts the same connection again
    connect(second);
    task.ws.batches = 1;
    task.event_w.signal();
    EXPECT_EQ(second.receive(6, patience), ok_frame);
    task.ws.batches = 2;
    task.event_w.signal();
    EXPECT_EQ(second.receive(6, patience), ok_frame);
    end_writer();
  }
}

// Frames that keep the connection, each with the exact bytes it gets back: pings their pong,
// pongs nothing, empty messages an acknowledgement like any batch.
TEST_F(websocket_writer, frames_that_keep_the_connection_and_their_replies) {
  build(4096);
  task.write = 1;
  task.event_r.create(false);
  start_writer();
  tcp_pair link;
  connect(link);
  task.event_w.signal();
  start_reader();
  struct {
    const char* what;
    bytes input;
    bytes reply;
  } cases[] = {
      {"ping with a payload", frame(0x89, "ping"), {0x8A, 0x04, 'p', 'i', 'n', 'g'}},
      {"ping of 125 bytes", frame(0x89, std::string(125, 'x')), bytes{0x8A, 125} + bytes(125, 'x')},
      {"empty ping", frame(0x89, ""), {0x8A, 0x00}},
      {"unmasked ping", frame(0x89, "u", false), {0x8A, 0x01, 'u'}},
      {"pong", frame(0x8A, "p"), {}},
      {"empty pong", frame(0x8A, ""), {}},
      {"empty text", frame(0x81, ""), ok_frame},
      {"a pong in a read of its own after a message", frame(0x8A, "p"), {}},
      {"empty binary", frame(0x82, ""), ok_frame},
      {"first fragment: nothing until the message is whole", frame(0x01, "down Q"), {}},
      {"empty continuation", frame(0x00, ""), {}},
      {"a ping between the fragments is answered at once", frame(0x89, "f"), {0x8A, 0x01, 'f'}},
      {"empty final continuation: the message's one acknowledgement", frame(0x80, ""), ok_frame},
      {"a command after them", text("down L"), ok_frame},
  };
  for (auto& c : cases) {
    link.send(c.input);
    if (!c.reply.empty()) {
      EXPECT_EQ(link.receive(c.reply.size(), patience), c.reply) << c.what;
    }
    EXPECT_EQ(link.receive(1, 200ms), bytes{}) << c.what << ": nothing more";
  }
  EXPECT_EQ(desktop.count(), 1u) << "only the last command did something";
  ::shutdown(link.client, SHUT_WR);
  EXPECT_EQ(reader_result(), 0);
  disconnect();
  end_writer();
  EXPECT_EQ(logged(), "");
}

// What a connection gets back for frames that end with the server's close, each case one
// client's input in one segment: every batch's "OK" and every owed pong before the close
// frame; a fragmented message carried out once, whole, with pings between its fragments
// answered; 64-bit lengths read whole; a close of one byte refused.
namespace replies {
const bytes ok = ok_frame;
const bytes normal{0x88, 0x02, 0x03, 0xE8};
const bytes protocol_error{0x88, 0x02, 0x03, 0xEA};
const bytes too_big{0x88, 0x02, 0x03, 0xF1};
const bytes close = frame(0x88, "\x03\xE8");
bytes pong(const std::string& p) { return bytes{0x8A, static_cast<uint8_t>(p.size())} + bytes(p.begin(), p.end()); }
}  // namespace replies

struct close_case {
  const char* what;
  bytes input;
  bytes reply;
  std::vector<std::pair<int32_t, int32_t>> moves;
  size_t button_events = 0;  // beyond the motions' own
};

const std::vector<close_case>& close_cases() {
  using namespace replies;
  static const std::vector<close_case> cases = {
      {"message and close", text("touchmove 1,2") + close, ok + normal, {{1, 2}}},
      {"two messages and close", text("touchmove 1,2") + text("touchmove 3,4") + close, ok + normal, {{1, 2}, {3, 4}}},
      {"ping and close", frame(0x89, "hi") + close, pong("hi") + normal, {}},
      {"message, ping and close", text("touchmove 1,2") + frame(0x89, "hi") + close, ok + pong("hi") + normal, {{1, 2}}},
      {"ping, message and close", frame(0x89, "hi") + text("touchmove 1,2") + close, pong("hi") + ok + normal, {{1, 2}}},
      {"fragments with a ping between them",
       frame(0x01, "touchmove 40,3") + frame(0x89, "p") + frame(0x80, "0") + close, pong("p") + ok + normal, {{40, 30}}},
      {"three fragments, unmasked and masked, binary",
       frame(0x02, "touch", false) + frame(0x00, "move 4") + frame(0x80, "0,30", false) + close, ok + normal, {{40, 30}}},
      {"fragments of 16- and 64-bit length forms",
       frame(0x01, "touchmove", true, 126) + frame(0x80, " 40,30", true, 127) + close, ok + normal, {{40, 30}}},
      {"an empty message in two fragments", frame(0x01, "") + frame(0x80, "") + close, ok + normal, {}},
      {"a fragmented message after a whole one", text("touchmove 1,2") + frame(0x01, "touchmove 5,") + frame(0x80, "6") + close,
       ok + normal, {{1, 2}, {5, 6}}},
      {"a close between fragments: the unfinished message is dropped", frame(0x01, "touchmove 1,") + close, normal, {}},
      {"a new message inside a fragmented one", frame(0x01, "touchmove 1,") + text("down L"), protocol_error, {}},
      {"a fragmented message larger than the region",
       frame(0x01, std::string(120, ' ')) + frame(0x00, std::string(120, ' ')) + frame(0x80, std::string(120, ' ')),
       too_big, {}},
      {"2^32 + 6 announced after a message", text("touchmove 1,2") + frame(0x81, "down L", true, 127, 1), ok + too_big,
       {{1, 2}}},
      {"2^63 + 4 announced", frame(0x81, "down", true, 127, 0x80000000u), protocol_error, {}},
      {"close with a one-byte payload", frame(0x88, "\x03"), protocol_error, {}},
      {"message and a one-byte close", text("touchmove 1,2") + frame(0x88, "\x03"), ok + protocol_error, {{1, 2}}},
      {"message and an RSV bit", text("touchmove 1,2") + frame(0xC1, "x"), ok + protocol_error, {{1, 2}}},
  };
  return cases;
}

class websocket_close_replies : public websocket_writer {
 protected:
  // Motion as a placed cursor, which the recorder keeps.
  void SetUp() override {
    websocket_writer::SetUp();
    saved_mickeys = use_mickeys;
    use_mickeys = 0;
  }
  void TearDown() override {
    use_mickeys = saved_mickeys;
    websocket_writer::TearDown();
  }
  uint8_t saved_mickeys = 1;
  // One connection: `pieces` sent one after another, each once the reader waits for more; what
  // the client got back by the time the slot closed the connection.
  bytes serve(const std::vector<bytes>& pieces) {
    tcp_pair link;
    connect(link);
    task.event_w.signal();
    counted_receives receives;
    receives_begun = 0;
    start_reader();
    // Until the reader begins its next receive, or has ended the connection.
    auto next_read = [&](int after) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (receives_begun.load() <= after && reader.wait_for(1ms) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline) {
      }
    };
    next_read(0);  // the reader waits in its first read
    for (size_t i = 0; i < pieces.size(); ++i) {
      const int begun = receives_begun.load();
      link.send(pieces[i]);
      if (i + 1 < pieces.size()) next_read(begun);  // decoded; it waits for more
    }
    EXPECT_EQ(reader_result(), 0);
    disconnect();
    return link.receive(4096, patience);
  }
};

TEST_F(websocket_close_replies, each_frame_sequence_gets_its_exact_reply) {
  build(256);
  task.write = 1;
  task.event_r.create(false);
  start_writer();
  for (const close_case& c : close_cases()) {
    desktop.clear();
    EXPECT_EQ(serve({c.input}), c.reply) << c.what;
    EXPECT_EQ(desktop.moves(), c.moves) << c.what;
    EXPECT_EQ(desktop.count(), c.moves.size() + c.button_events) << c.what;
  }
  EXPECT_EQ(logged().find("!!"), std::string::npos) << logged();
}

// The same fragments with a ping between them, cut in two at every byte: one motion, one
// "OK", the pong at once.
TEST_F(websocket_close_replies, fragments_cut_at_every_boundary) {
  build(256);
  task.write = 1;
  task.event_r.create(false);
  start_writer();
  const bytes input = frame(0x01, "touchmove 40,3") + frame(0x89, "p") + frame(0x80, "0") + replies::close;
  for (size_t cut = 1; cut < input.size(); ++cut) {
    desktop.clear();
    bytes got = serve({bytes(input.begin(), input.begin() + cut), bytes(input.begin() + cut, input.end())});
    EXPECT_EQ(got, replies::pong("p") + replies::ok + replies::normal) << "cut " << cut;
    EXPECT_EQ(desktop.moves(), (std::vector<std::pair<int32_t, int32_t>>{{40, 30}})) << "cut " << cut;
  }
}

// Receives of one frame each: the reader takes the first `frame_read_size` bytes, and the rest
// waits in the socket, so it holds that read's acknowledgement for the next. Receives after
// the first `frame_reads` find the peer gone (0), as when what waited turned out to be the end.
// Each records whether the client had an acknowledgement in its socket when it began.
std::atomic<int> frame_read_size{0};
std::atomic<int> frame_reads{0};
std::atomic<int> frame_client{-1};
std::vector<bool> ok_before_read;  // written by the reader alone, read once it has ended
int32_t one_frame_recv(platform::socket_t so, void* buffer, int32_t length, int32_t flags) {
  char byte;
  ok_before_read.push_back(::recv(frame_client.load(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0);
  const int n = static_cast<int>(ok_before_read.size());
  if (n > frame_reads.load()) return 0;
  return platform::net_recv(so, buffer, n == 1 ? std::min(length, frame_read_size.load()) : length, flags);
}

// The held acknowledgement: a read whose messages wait for the next read's "OK" loses none of
// it, whether that next read brings a close frame or finds the connection ended; and it is
// held, not sent, until that read.
TEST_F(websocket_close_replies, a_held_acknowledgement_is_sent_before_the_end) {
  using namespace replies;
  build(256);
  task.write = 1;
  task.event_r.create(false);
  start_writer();
  const bytes first = text("touchmove 1,2");
  struct {
    const char* what;
    bytes input;
    int reads;
    bytes reply;
  } cases[] = {
      {"a close frame in the next read", first + close, 2, ok + normal},
      {"the connection ended at the next read", first + text("touchmove 3,4"), 1, ok},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop.clear();
    tcp_pair link;
    connect(link);
    task.event_w.signal();
    q_socket_calls saved = tls_socket_calls;
    tls_socket_calls.recv = one_frame_recv;
    ok_before_read.clear();
    frame_read_size = static_cast<int>(first.size());
    frame_reads = c.reads;
    frame_client = link.client;
    link.send(c.input);
    start_reader();
    EXPECT_EQ(reader_result(), 0);
    tls_socket_calls = saved;
    disconnect();
    EXPECT_EQ(link.receive(4096, patience), c.reply);
    EXPECT_EQ(desktop.moves(), (std::vector<std::pair<int32_t, int32_t>>{{1, 2}}));
    ASSERT_GE(ok_before_read.size(), 2u);
    EXPECT_FALSE(ok_before_read[1]) << "the first read's acknowledgement waited for the second read";
  }
  EXPECT_EQ(logged().find("!!"), std::string::npos) << logged();
}

TEST_F(websocket_writer, a_batch_whose_signal_merged_with_the_upgrade_is_acknowledged) {
  build(4096);
  task.event_r.create(false);
  start_writer();
  tcp_pair link;
  connect(link);
  // The first batch was carried out before the writer woke: one signal stands for both.
  task.ws.batches = 1;
  task.event_w.signal();
  EXPECT_EQ(link.receive(6, patience), ok_frame);
  EXPECT_EQ(link.receive(1, 300ms), bytes{}) << "acknowledged once";
  task.ws.batches = 2;
  task.event_w.signal();
  EXPECT_EQ(link.receive(6, patience), ok_frame);
  end_writer();
}

TEST_F(websocket_writer, client_sending_right_after_the_upgrade_gets_every_acknowledgement) {
  build(4096);
  task.event_r.create(false);
  start_writer();
  for (int round = 0; round < 20; ++round) {
    tcp_pair link;
    link.send(text("touchmove 1,1"));  // in hand before the reader starts
    connect(link);
    task.event_w.signal();  // the upgrade
    start_reader();
    EXPECT_EQ(link.receive(6, patience), ok_frame) << "round " << round;
    link.send(text("touchmove 1,1"));
    EXPECT_EQ(link.receive(6, patience), ok_frame) << "round " << round;
    ::shutdown(link.client, SHUT_WR);
    EXPECT_EQ(reader_result(), 0);
    disconnect();
  }
  end_writer();
}

TEST_F(websocket_writer, send_on_a_reset_connection_ends_silently) {
  build(4096);
  task.event_r.create(false);
  start_writer();
  tcp_pair link;
  connect(link);
  task.event_w.signal();
  link.reset();
  // The first send after a reset may still be taken by the system; a later one fails. A batch
  // at a time, until the writer's loop has ended.
  auto until = std::chrono::steady_clock::now() + patience;
  for (uint32_t i = 1; task.connected.load() && std::chrono::steady_clock::now() < until; ++i) {
    task.ws.batches = i;
    task.event_w.signal();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(task.connected.load(), 0) << "the writer cleared it after its loop ended";
  end_writer();
  EXPECT_EQ(logged(), "");
}

// A send refused because the connection is no longer open leaves no report, whatever the
// transport's last TLS outcome (a read's "want more", say) still says.
TEST_F(websocket_writer, a_refused_send_reports_no_stale_tls_code) {
  build(4096);
  task.event_r.create(false);
  start_writer();
  tcp_pair link;
  connect(link);
  task.event_w.signal();
  task.ws.tls.err_tls = 2;  // left by the last read
  task.ws.open = 0;         // the reader is ending the connection
  task.ws.batches = 1;
  task.event_w.signal();
  auto until = std::chrono::steady_clock::now() + patience;
  while (task.connected.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(task.connected.load(), 0) << "the refused send ended the loop";
  EXPECT_EQ(link.receive(1, 100ms), bytes{});
  end_writer();
  EXPECT_EQ(logged(), "");
}

TEST_F(websocket_writer, writer_without_its_event_leaves_and_releases_the_reader) {
  build(4096);
  task.event_w.close();
  task.event_r.create(false);
  start_writer();
  join_writer();
}

}  // namespace
