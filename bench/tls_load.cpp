// bench/tls_load.cpp -- the TLS benchmark's client: WebSocket round trips over plain TCP or TLS,
// and full TLS handshakes per second from many threads. Built and run by bench/tls_bench.sh.
//   tls_load rtt <port> <count>                   prints "p50 p99 mean" in microseconds, for a
//                                                 plain line and then a TLS line, taken in turns
//   tls_load rtt <port> <count> ws|wss            the same on one of the two connections alone
//   tls_load rtt-pair <port> <tls port> <count>   as rtt, the TLS connection to another port
//   tls_load rtt-turns <count> <port>:ws|wss ...  round trips on one connection to each target,
//                                                 one after the other in turns, so that a busy
//                                                 moment of the machine weighs on all alike;
//                                                 "p50 p99 mean" per target, in the order given
//   tls_load handshakes <port> <clients> <seconds> prints completed handshakes per second
//   tls_load stream <port> ws|wss <conns> <count> <limit s>
//                                                 back-to-back messages, `count` on each of
//                                                 `conns` connections, one send per message while
//                                                 the acknowledgements are drained, then the end
//                                                 of input: prints "messages/s complete" with the
//                                                 time taken until the server closed every one
//   tls_load idle <port> ws|wss <seconds>         holds one upgraded connection that sends
//                                                 nothing, then closes it
//   tls_load respond <port> [pem]                  a bare responder to the same exchange (TLS with
//                                                 the chain and key in `pem`), for a baseline
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SSL_CTX* client_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Every handshake is a full one: no session is kept or resumed.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // Whole records per read, as browsers take them, so that the client adds no reads of its own.
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

// One byte stream, plain or TLS.
struct stream {
  int fd = -1;
  SSL* ssl = nullptr;
  bool write_all(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ssl ? SSL_write(ssl, p, static_cast<int>(size)) : ::send(fd, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  ssize_t read_some(void* data, size_t size) {
    return ssl ? SSL_read(ssl, data, static_cast<int>(size)) : ::recv(fd, data, size, 0);
  }
  bool read_exact(void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
      ssize_t n = read_some(p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
};

const char upgrade[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
const uint8_t ok_frame[] = {0x81, 0x04, 'O', 'K', '\r', '\n'};

std::vector<uint8_t> masked_text(const char* text) {
  size_t n = std::strlen(text);
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::vector<uint8_t> f = {0x81, static_cast<uint8_t>(0x80 | n), mask[0], mask[1], mask[2], mask[3]};
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(text[i]) ^ mask[i % 4]);
  return f;
}

// A connection that has completed the upgrade, plain or over TLS; false when it could not.
bool open_upgraded(SSL_CTX* ctx, int port, bool tls, stream* s) {
  s->fd = connect_loopback(port);
  if (s->fd < 0) return false;
  if (tls) {
    s->ssl = SSL_new(ctx);
    SSL_set_fd(s->ssl, s->fd);
    if (SSL_connect(s->ssl) != 1) {
      std::fprintf(stderr, "TLS handshake failed\n");
      return false;
    }
  }
  if (!s->write_all(upgrade, sizeof upgrade - 1)) return false;
  std::string response;
  char c;
  while (response.find("\r\n\r\n") == std::string::npos && s->read_exact(&c, 1)) response += c;
  if (response.rfind("HTTP/1.1 101", 0) != 0) {
    std::fprintf(stderr, "no upgrade: %s\n", response.c_str());
    return false;
  }
  return true;
}

void print_figures(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  double mean = 0;
  for (double v : us) mean += v;
  mean /= static_cast<double>(us.size());
  std::printf("%.1f %.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100], mean);
}

// Round trips on a plain and a TLS connection to the same server, taken in turns so that the
// machine's load weighs on both alike. Prints the plain line, then the TLS line.
// `only` 0 or 1 takes round trips on that connection alone.
int rtt(int port, int tls_port, int count, int only) {
  SSL_CTX* ctx = client_ctx();
  stream streams[2];
  if ((only != 1 && !open_upgraded(ctx, port, false, &streams[0])) ||
      (only != 0 && !open_upgraded(ctx, tls_port, true, &streams[1])))
    return 1;
  std::vector<uint8_t> frame = masked_text("touchmove 1,1");
  std::vector<double> us[2];
  const int warm = std::min(count / 10, 500);
  for (int i = 0; i < count + warm; ++i) {
    for (int k = 0; k < 2; ++k) {
      if (only >= 0 && k != only) continue;
      stream& s = streams[k];
      auto t0 = clock_type::now();
      uint8_t reply[sizeof ok_frame];
      if (!s.write_all(frame.data(), frame.size()) || !s.read_exact(reply, sizeof reply) ||
          std::memcmp(reply, ok_frame, sizeof ok_frame) != 0) {
        std::fprintf(stderr, "round trip %d failed\n", i);
        return 1;
      }
      auto t1 = clock_type::now();
      if (i >= warm) us[k].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  for (int k = 0; k < 2; ++k)
    if (!us[k].empty()) print_figures(us[k]);
  for (stream& s : streams) {
    if (s.ssl) SSL_free(s.ssl);
    if (s.fd >= 0) ::close(s.fd);
  }
  SSL_CTX_free(ctx);
  return 0;
}

int rtt_turns(int count, const std::vector<std::pair<int, bool>>& targets) {
  SSL_CTX* ctx = client_ctx();
  std::vector<stream> streams(targets.size());
  for (size_t k = 0; k < targets.size(); ++k)
    if (!open_upgraded(ctx, targets[k].first, targets[k].second, &streams[k])) return 1;
  std::vector<uint8_t> frame = masked_text("touchmove 1,1");
  std::vector<std::vector<double>> us(targets.size());
  const int warm = std::min(count / 10, 500);
  for (int i = 0; i < count + warm; ++i) {
    for (size_t k = 0; k < targets.size(); ++k) {
      stream& s = streams[k];
      auto t0 = clock_type::now();
      uint8_t reply[sizeof ok_frame];
      if (!s.write_all(frame.data(), frame.size()) || !s.read_exact(reply, sizeof reply) ||
          std::memcmp(reply, ok_frame, sizeof ok_frame) != 0) {
        std::fprintf(stderr, "round trip %d on target %zu failed\n", i, k);
        return 1;
      }
      auto t1 = clock_type::now();
      if (i >= warm) us[k].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  for (auto& v : us) print_figures(v);
  for (stream& s : streams) {
    if (s.ssl) SSL_free(s.ssl);
    ::close(s.fd);
  }
  SSL_CTX_free(ctx);
  return 0;
}

// One full handshake: connect, handshake, close_notify, and wait for the server to close.
bool one_handshake(SSL_CTX* ctx, int port) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  if (ok) {
    (void)SSL_shutdown(ssl);
    char buf[4096];
    // Whatever the server still sends (its session tickets, its own close_notify) until it closes.
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

int handshakes(int port, int clients, double seconds) {
  SSL_CTX* ctx = client_ctx();
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  auto end = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                     std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  auto t0 = clock_type::now();
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      while (clock_type::now() < end) {
        if (one_handshake(ctx, port))
          done++;
        else
          failed++;
      }
    });
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
  std::printf("%.0f %ld\n", static_cast<double>(done.load()) / elapsed, failed.load());
  SSL_CTX_free(ctx);
  return 0;
}

// A bare responder for the same exchange, plain or TLS, one thread per connection: answers the
// upgrade request, then sends the six bytes of "OK\r\n" for every 19-byte message. It shows what
// TLS costs this exchange on this machine, apart from any server.
void respond(SSL_CTX* ctx, int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  stream s;
  s.fd = fd;
  if (ctx) {
    s.ssl = SSL_new(ctx);
    SSL_set_fd(s.ssl, fd);
    if (SSL_accept(s.ssl) != 1) {
      SSL_free(s.ssl);
      ::close(fd);
      return;
    }
  }
  std::string request;
  char c;
  while (request.find("\r\n\r\n") == std::string::npos && s.read_exact(&c, 1)) request += c;
  const char answer[] = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  const size_t message = 19;
  if (s.write_all(answer, sizeof answer - 1)) {
    char buf[4096];
    size_t have = 0;
    for (;;) {
      ssize_t n = s.read_some(buf, sizeof buf);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      bool ok = true;
      for (; have >= message && ok; have -= message) ok = s.write_all(ok_frame, sizeof ok_frame);
      if (!ok) break;
    }
  }
  if (s.ssl) SSL_free(s.ssl);
  ::close(fd);
}

int responder(int port, const char* pem) {
  SSL_CTX* ctx = nullptr;
  if (pem) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, pem) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, pem, SSL_FILETYPE_PEM) != 1)
      return 1;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0)
    return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) std::thread(respond, ctx, fd).detach();
  }
}


// One connection of the stream mode. After the upgrade the SSL object works over two memory
// BIOs, so that a sending thread and a draining thread can share it under a lock while each
// makes its own socket calls: the sender one SSL_write and one send per message, as a page's
// ws.send makes them, never held up by the acknowledgements coming back.
struct streamer {
  stream s;
  BIO* rb = nullptr;
  BIO* wb = nullptr;
  std::mutex m;  // the SSL object and its BIOs

  // The record of `size` bytes (plain: the bytes themselves) to send.
  std::string seal(const uint8_t* data, size_t size) {
    if (!s.ssl) return std::string(reinterpret_cast<const char*>(data), size);
    std::lock_guard<std::mutex> hold(m);
    (void)SSL_write(s.ssl, data, static_cast<int>(size));
    return take_ciphertext();
  }
  std::string close_notify() {
    if (!s.ssl) return {};
    std::lock_guard<std::mutex> hold(m);
    (void)SSL_shutdown(s.ssl);
    return take_ciphertext();
  }
  std::string take_ciphertext() {
    std::string out;
    char b[16384];
    int n;
    while ((n = BIO_read(wb, b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
    return out;
  }
  // false when the socket failed or the deadline passed.
  bool send_all(const std::string& out, clock_type::time_point deadline) {
    size_t at = 0;
    while (at < out.size()) {
      ssize_t k = ::send(s.fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (k > 0) {
        at += static_cast<size_t>(k);
      } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (clock_type::now() >= deadline) return false;  // a send time-out, to look at the time
      } else {
        return false;
      }
    }
    return true;
  }
  // Reads and decrypts what comes back until the server closes the connection (true), or the
  // deadline passes (false).
  bool drain(clock_type::time_point deadline) {
    char b[16384];
    for (;;) {
      pollfd p{s.fd, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t k = ::recv(s.fd, b, sizeof b, 0);
      if (k <= 0) return true;
      if (!s.ssl) continue;
      std::lock_guard<std::mutex> hold(m);
      (void)BIO_write(rb, b, static_cast<int>(k));
      while (SSL_read(s.ssl, b, sizeof b) > 0) {
      }
      (void)take_ciphertext();  // nothing is asked of the client here; a reply would be dropped
    }
  }
};

// `count` messages back to back on one upgraded connection, then the end of input; true when
// every one went out and the server closed the connection before `deadline`.
bool stream_one(streamer& c, int count, clock_type::time_point deadline) {
  std::vector<uint8_t> frame = masked_text("touchmove 1,1");
  if (c.s.ssl) {
    c.rb = BIO_new(BIO_s_mem());
    c.wb = BIO_new(BIO_s_mem());
    SSL_set_bio(c.s.ssl, c.rb, c.wb);
  }
  timeval tv{0, 100000};  // a blocked send gives up after 100 ms, to look at the time
  ::setsockopt(c.s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::atomic<bool> closed{false};
  std::thread drainer([&] { closed = c.drain(deadline); });
  int sent = 0;
  while (sent < count && c.send_all(c.seal(frame.data(), frame.size()), deadline)) ++sent;
  if (sent == count && c.send_all(c.close_notify(), deadline)) ::shutdown(c.s.fd, SHUT_WR);
  drainer.join();
  return sent == count && closed;
}

int stream_mode(int port, bool tls, int conns, int count, double limit) {
  SSL_CTX* ctx = client_ctx();
  std::vector<streamer> cs(static_cast<size_t>(conns));
  for (auto& c : cs)
    if (!open_upgraded(ctx, port, tls, &c.s)) return 1;
  std::atomic<int> complete{0};
  auto t0 = clock_type::now();
  auto deadline = t0 + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(limit));
  std::vector<std::thread> threads;
  std::vector<clock_type::time_point> ended(cs.size(), deadline);
  for (size_t i = 0; i < cs.size(); ++i)
    threads.emplace_back([&, i] {
      if (stream_one(cs[i], count, deadline)) {
        ended[i] = clock_type::now();
        complete++;
      }
    });
  for (auto& t : threads) t.join();
  auto last = *std::max_element(ended.begin(), ended.end());
  double elapsed = std::chrono::duration<double>(last - t0).count();
  std::printf("%.0f %s\n", static_cast<double>(count) * conns / elapsed,
              complete == conns ? "yes" : "no");
  for (auto& c : cs) {
    if (c.s.ssl) SSL_free(c.s.ssl);
    ::close(c.s.fd);
  }
  SSL_CTX_free(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 4 && std::string(argv[1]) == "rtt")
    return rtt(std::atoi(argv[2]), std::atoi(argv[2]), std::atoi(argv[3]),
               argc >= 5 ? (std::string(argv[4]) == "wss" ? 1 : 0) : -1);
  if (argc >= 5 && std::string(argv[1]) == "rtt-pair")
    return rtt(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), -1);
  if (argc >= 4 && std::string(argv[1]) == "rtt-turns") {
    std::vector<std::pair<int, bool>> targets;
    for (int i = 3; i < argc; ++i) {
      std::string t = argv[i];
      size_t colon = t.find(':');
      targets.emplace_back(std::atoi(t.substr(0, colon).c_str()), t.substr(colon + 1) == "wss");
    }
    return rtt_turns(std::atoi(argv[2]), targets);
  }
  if (argc >= 5 && std::string(argv[1]) == "handshakes")
    return handshakes(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  if (argc >= 7 && std::string(argv[1]) == "stream")
    return stream_mode(std::atoi(argv[2]), std::string(argv[3]) == "wss", std::atoi(argv[4]),
                       std::atoi(argv[5]), std::atof(argv[6]));
  if (argc >= 5 && std::string(argv[1]) == "idle") {
    SSL_CTX* ctx = client_ctx();
    stream s;
    if (!open_upgraded(ctx, std::atoi(argv[2]), std::string(argv[3]) == "wss", &s)) return 1;
    std::printf("idle\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[4])));
    if (s.ssl) SSL_free(s.ssl);
    ::close(s.fd);
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "respond")
    return responder(std::atoi(argv[2]), argc >= 4 ? argv[3] : nullptr);
  std::fprintf(stderr, "usage: see the head of bench/tls_load.cpp\n");
  return 2;
}
