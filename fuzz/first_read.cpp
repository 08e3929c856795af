// fuzz/first_read.cpp -- a connection's first bytes through the real accept loop: the TLS peek,
// the method check, the request read into the slot's region with its NUL, and the page or the
// upgrade that answers it, or the refusal of an upgrade whose Origin is not a page of its Host.
//
// A server of one slot listens on a loopback port, with the fixed test key loaded and the fake
// desktop in place of the real one. Each input is one client: the first byte chooses the size of
// the slot's receive region (some below the smallest the loop takes), whether TLS is offered and
// whether pairing is on (with a fixed key);
// the rest is sent at once, then the client closes its sending side and reads until the server
// closes. The region is an allocation of exactly its size, so a read or write past it traps.
// The page functions are also called on the same bytes directly, each on an allocation of
// exactly the bytes and their NUL.
//
// Checked: the server ends every connection (the active count is back at 0);
// what it sends on a plain connection is nothing, or an HTTP response whose header block ends
// and, for a page answer, whose body is as long as it says; the page functions' answers fit their
// buffers, are NUL-terminated and have a status of theirs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "console/log.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/test_key.h"
#include "server/page.h"
#include "server/q_socket.h"
#include "tests/support/fake_desktop.h"
#include "transport/q_tls.h"
#include "websocket/handshake_key.h"
#include "websocket/handshake_origin.h"

namespace {

constexpr uint32_t region_sizes[] = {64, 255, 256, 300, 512, 1024, 2048, 4096};
constexpr int client_limit_s = 30;
// The key of the inputs that turn pairing on (setup bit 4).
constexpr char fuzz_pairing_key[] = "00112233445566778899aabbccddeeff";  // a connection the server leaves open longer is a finding

std::mutex log_mutex;
std::string log_text;

void capture(log_stream, const char* bytes, size_t length) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_text.append(bytes, length);
}

bool logged(const char* text) {
  std::lock_guard<std::mutex> lock(log_mutex);
  return log_text.find(text) != std::string::npos;
}

// Waits until the log holds `text`; false after the limit.
bool wait_logged(const char* text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(client_limit_s);
  while (!logged(text)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

uint16_t port = 0;
Q_TASK* slot = nullptr;

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The bytes sent, then everything the server sends until it closes; `orderly` says whether it
// closed without a reset (which it sends when it leaves bytes unread).
std::string exchange(const uint8_t* data, size_t size, bool* orderly) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer signal may interrupt any of these calls: each goes on where it was.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    if (e == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, client_limit_s * 1000) < 0 && errno == EINTR) {
      }
      socklen_t n = sizeof e;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &n) != 0) e = errno;
    }
    if (e != 0) fuzz::fail(__FILE__, __LINE__, "connect", "the server does not take a connection (errno %d)", e);
  }
  timeval limit{client_limit_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  for (size_t sent = 0; sent < size;) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      answer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    Q_FUZZ_CHECK(n == 0 || errno != EAGAIN, "the server kept the connection open for %d s", client_limit_s);
    *orderly = n == 0;
    break;
  }
  // Closed with a reset: the server closed first, and its side would otherwise wait out the
  // time-wait state, holding the port pair that a later connect of the run may need.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return answer;
}

// The Origin check on the request, in an allocation of exactly its bytes: the origin it names
// lies inside them, and its log line fits and ends.
void check_origin_check(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> request(new char[size ? size : 1]);
  std::memcpy(request.get(), data, size);
  const origin_result r = check_origin(request.get(), static_cast<int32_t>(size));
  Q_FUZZ_CHECK(r.verdict == origin_verdict::no_origin || r.verdict == origin_verdict::same_host ||
                   r.verdict == origin_verdict::refused,
               "verdict %d", static_cast<int>(r.verdict));
  if (!r.origin) {
    Q_FUZZ_CHECK(r.verdict == origin_verdict::no_origin, "a verdict on an origin without one");
    return;
  }
  Q_FUZZ_CHECK(r.origin >= request.get() && r.origin_length >= 0 &&
                   r.origin + r.origin_length <= request.get() + size,
               "the origin lies outside the request");
  char line[1024];
  const int32_t n = origin_refusal_line(r, line, sizeof line);
  Q_FUZZ_CHECK(n > 0 && n < static_cast<int32_t>(sizeof line) && std::strlen(line) == static_cast<size_t>(n),
               "a refusal line of %d bytes", n);
}

// The pairing key's look on the request, in an allocation of exactly its bytes: what it finds is
// masked in place and nothing else changes; the compare takes it whatever it is.
void check_key_look(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> request(new char[size ? size : 1]);
  std::memcpy(request.get(), data, size);
  const presented_key p = take_presented_key(request.get(), static_cast<int32_t>(size));
  Q_FUZZ_CHECK(p.length >= 0 && static_cast<size_t>(p.length) <= size, "a key of %d bytes", p.length);
  Q_FUZZ_CHECK(std::strlen(p.text) <= static_cast<size_t>(pairing_key_digits), "a kept key that does not end");
  size_t changed = 0;
  for (size_t i = 0; i < size; ++i)
    if (request[i] != static_cast<char>(data[i])) {
      Q_FUZZ_CHECK(request[i] == '*', "a byte changed into something other than '*'");
      ++changed;
    }
  Q_FUZZ_CHECK(changed <= static_cast<size_t>(p.length), "more masked than the key");
  Q_FUZZ_CHECK(!key_matches(p, fuzz_pairing_key) || (p.length == pairing_key_digits &&
                                                     std::memcmp(p.text, fuzz_pairing_key, pairing_key_digits) == 0),
               "a key that is not the key matches");
}

// The page functions on the request, in allocations of exactly its bytes and the NUL.
void check_page_functions(const uint8_t* data, size_t size) {
  const size_t peek = std::min<size_t>(size, page_method_peek);
  std::unique_ptr<char[]> first(new char[peek ? peek : 1]);
  std::memcpy(first.get(), data, peek);
  (void)page_method_allowed(first.get(), static_cast<int32_t>(peek));

  std::unique_ptr<char[]> request(new char[size + 1]);
  std::memcpy(request.get(), data, size);
  request[size] = 0;
  const int32_t length = static_cast<int32_t>(size);
  const page_request kind = page_request_kind(request.get(), length);
  (void)page_request_is_head(request.get(), length);
  if (kind == page_request::not_page) return;
  for (bool filled : {false, true}) {
    constexpr int32_t head_size = 2048;
    std::unique_ptr<char[]> head(new char[head_size]);
    page_answer a = page_respond(request.get(), length, filled, head.get(), head_size);
    Q_FUZZ_CHECK(a.status == 200 || a.status == 400 || a.status == 404 || a.status == 414 || a.status == 431,
                 "status %d", a.status);
    Q_FUZZ_CHECK(a.head_length > 0 && a.head_length < head_size, "head of %d bytes", a.head_length);
    Q_FUZZ_CHECK(head[a.head_length] == 0 && std::strlen(head.get()) == static_cast<size_t>(a.head_length),
                 "head not NUL-terminated at its length");
    Q_FUZZ_CHECK(std::strncmp(head.get(), "HTTP/1.1 ", 9) == 0, "status line");
    if (a.body && a.status == 200) {
      bool embedded = false;
      for (uint32_t i = 0; i < page_file_count; ++i)
        embedded |= a.body >= page_files[i].data && a.body + a.body_length <= page_files[i].data + page_files[i].size;
      Q_FUZZ_CHECK(embedded, "a body of %u bytes outside the embedded files", a.body_length);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  log_set_sink(capture);
  new fake::desktop;  // for the whole run: no command reaches a real display
  port = free_port();
  alignas(Q_SOCKET) static unsigned char storage[sizeof(Q_SOCKET)];
  Q_DEFAULTS d;
  d.port_local = port;
  d.connections = 1;
  std::strcpy(d.addr_local, "127.0.0.1");
  auto* server = new (storage) Q_SOCKET(d);
  fuzz::use_test_key(server_ctx);
  slot = &server->tasks[0];
  // The readers are released and the listening socket stays open; the network start returns
  // at once without a console's stop signal, or waits for it on a thread of its own.
  std::thread([server] { (void)server->net_start(); }).detach();
  if (!wait_logged("waiting for client connection"))
    fuzz::fail(__FILE__, __LINE__, "listening", "the server did not start listening");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  fuzz::input in{data, size};
  const uint8_t setup = in.byte();
  check_page_functions(in.data, in.size);
  check_origin_check(in.data, in.size);
  check_key_look(in.data, in.size);

  // The slot is between connections (its reader waits in accept): its region is replaced.
  const uint32_t region_size = region_sizes[setup & 7];
  std::unique_ptr<uint8_t[]> region(new uint8_t[region_size]);
  slot->ram = region.get();
  slot->ram_size = region_size;
  slot->ws.tls.p_recv = region.get();
  slot->ws.tls.p_recv_size = region_size;
  tls_available = (setup & 8) != 0;
  pairing.on = (setup & 16) != 0 ? 1 : 0;
  std::memcpy(pairing.key, fuzz_pairing_key, sizeof fuzz_pairing_key);

  bool orderly = false;
  const std::string answer = exchange(in.data, in.size, &orderly);
  // The reader is done with the region once it has counted the connection's end. (Its fin line
  // would not say so: the request is in the log too, and may hold the same text.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(client_limit_s);
  while (active.load() != 0) {
    Q_FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "the active count stays at %d", active.load());
    std::this_thread::yield();
  }
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_text.clear();
  }

  const bool looks_tls = in.size >= 6 && in.data[0] == 22 && in.data[5] == 1;
  if (!answer.empty() && !(looks_tls && tls_available)) {
    Q_FUZZ_CHECK(answer.compare(0, 9, "HTTP/1.1 ") == 0, "a plain answer that is not HTTP");
    const size_t end = answer.find("\r\n\r\n");
    Q_FUZZ_CHECK(end != std::string::npos, "the answer's header block does not end");
    const std::string head = answer.substr(0, end + 4);
    if (answer.compare(0, 12, "HTTP/1.1 403") == 0)
      Q_FUZZ_CHECK(answer == forbidden_response, "a refusal that is not the 403 answer alone");
    const size_t at = head.find("Content-Length: ");
    if (orderly && at != std::string::npos && answer.compare(0, 12, "HTTP/1.1 101") != 0) {
      const unsigned long said = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      const size_t body = answer.size() - head.size();
      const bool head_request = in.size >= 5 && std::memcmp(in.data, "HEAD ", 5) == 0;
      Q_FUZZ_CHECK(body == (head_request ? 0 : said), "a body of %zu bytes where the head says %lu", body, said);
    }
  }
  slot->ram = nullptr;  // the next input puts its own in place before it connects
  return 0;
}
