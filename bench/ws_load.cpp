// bench/ws_load.cpp -- load client for the WebSocket benchmark, and a bare TCP ping-pong server
// that answers each read with six bytes, for the same client to compare against.
//
//   ws_load echo  <port>                               the bare TCP server (until killed)
//   ws_load rtt   <port> <ws|tcp> <count>              round trips: p50 p99 mean in microseconds
//   ws_load rate  <port> <ws|tcp> <conns> <seconds>    closed-loop round trips per second, summed
//   ws_load burst <port> <count> <limit s>             back-to-back messages, then end of input:
//                                                      messages/s, longest blocked send, stalls,
//                                                      acknowledgements, and whether the server
//                                                      read them all within the time limit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ws_client.h"

namespace {

using namespace bench;

using clock_type = std::chrono::steady_clock;

constexpr double stall_ms = 50.0;     // a send blocked this long counts as a stall

const std::string message = masked_frame("touchmove 0,0");

int open_client(int port, bool ws) { return ws ? open_websocket(port) : dial(port); }

// One message and its acknowledgement.
bool round_trip(int s) {
  char b[ack_bytes];
  send_all(s, message);
  return read_exact(s, b, ack_bytes);
}

int echo_server(int port) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(l, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 64) != 0) {
    perror("bind");
    return 2;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    int s = accept(l, nullptr, nullptr);
    if (s < 0) continue;
    // One thread per connection, a blocking read and a six-byte answer: the same shape as the
    // server's reader and writer, without the WebSocket layer.
    std::thread([s] {
      char b[4096];
      const char ack[ack_bytes] = {'\x81', '\x04', 'O', 'K', '\r', '\n'};
      while (recv(s, b, sizeof b, 0) > 0)
        if (send(s, ack, sizeof ack, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ack)) break;
      close(s);
    }).detach();
  }
}

int rtt(int port, bool ws, int count) {
  int s = open_client(port, ws);
  for (int i = 0; i < 200; ++i) round_trip(s);  // warm-up
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto t0 = clock_type::now();
    if (!round_trip(s)) {
      std::fprintf(stderr, "connection ended\n");
      return 2;
    }
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
  }
  close(s);
  double mean = 0;
  for (double v : us) mean += v;
  mean /= static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  std::printf("%.1f %.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100], mean);
  return 0;
}

int rate(int port, bool ws, int conns, double seconds) {
  std::atomic<long> total{0};
  std::atomic<bool> go{false}, halt{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&] {
      int s = open_client(port, ws);
      while (!go) std::this_thread::yield();
      long n = 0;
      while (!halt && round_trip(s)) ++n;
      total += n;
      close(s);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  halt = true;
  for (auto& t : threads) t.join();
  std::printf("%.0f\n", static_cast<double>(total) / seconds);
  return 0;
}

int burst(int port, int count, double limit_s) {
  int s = open_client(port, true);
  std::atomic<long> acks{0};
  std::atomic<bool> ended{false};
  auto t0 = clock_type::now();
  auto deadline = t0 + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(limit_s));
  std::thread drain([&] {
    char b[4096];
    for (;;) {
      pollfd p{s, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return;
      ssize_t k = recv(s, b, sizeof b, 0);
      if (k <= 0) {
        ended = true;  // the server has read everything and closed
        return;
      }
      acks += k / static_cast<long>(ack_bytes);
    }
  });
  double longest = 0;
  int stalls = 0;
  int sent = 0;
  timeval tv{0, 100000};  // a blocked send gives up after 100 ms, to check the time limit
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (sent < count && clock_type::now() < deadline) {
    auto a = clock_type::now();
    size_t done = 0;
    while (done < message.size() && clock_type::now() < deadline) {
      ssize_t k = send(s, message.data() + done, message.size() - done, MSG_NOSIGNAL);
      if (k > 0) done += static_cast<size_t>(k);
      else if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
    if (done < message.size()) break;
    double ms = std::chrono::duration<double, std::milli>(clock_type::now() - a).count();
    longest = std::max(longest, ms);
    if (ms >= stall_ms) ++stalls;
    ++sent;
  }
  shutdown(s, SHUT_WR);  // the server ends the connection once it has read everything
  drain.join();
  double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
  close(s);
  std::printf("%.0f %.1f %d %ld %s %d\n", sent / elapsed, longest, stalls, acks.load(),
              ended && sent == count ? "yes" : "no", sent);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the head of bench/ws_load.cpp\n");
    return 2;
  }
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  if (mode == "echo") return echo_server(port);
  if (mode == "rtt" && argc >= 5) return rtt(port, std::string(argv[3]) == "ws", std::atoi(argv[4]));
  if (mode == "rate" && argc >= 6)
    return rate(port, std::string(argv[3]) == "ws", std::atoi(argv[4]), std::atof(argv[5]));
  if (mode == "burst" && argc >= 5) return burst(port, std::atoi(argv[3]), std::atof(argv[4]));
  std::fprintf(stderr, "usage: see the head of bench/ws_load.cpp\n");
  return 2;
}
