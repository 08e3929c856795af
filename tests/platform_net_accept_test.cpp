// tests/platform_net_accept_test.cpp -- accept on Linux: the network errors that Linux's accept
// passes on from the new connection are taken silently and accept is made again; running out of
// descriptors, memory or buffers comes back as the codes the listener retries after a pause.
// The test puts its own accept4 in front of the C library's, failing with scripted errno values
// before it accepts for real.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "platform/errors.h"
#include "platform/net.h"

namespace {

std::deque<int> scripted;  // errno values the next calls fail with
int calls = 0;

}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* size, int flags) {
  ++calls;
  if (!scripted.empty()) {
    errno = scripted.front();
    scripted.pop_front();
    return -1;
  }
  return static_cast<int>(::syscall(SYS_accept4, fd, address, size, flags));
}

namespace {

struct listener {
  int fd = -1;
  uint16_t port = 0;
  listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~listener() { ::close(fd); }
  int connect_one() const {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return c;
  }
};

TEST(platform_net_accept, pending_network_errors_of_the_new_connection_are_accepted_past) {
  const int pending[] = {ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH};
  for (int e : pending) {
    SCOPED_TRACE(std::string("errno ") + std::to_string(e));
    listener l;
    int c = l.connect_one();
    scripted = {e, e};
    calls = 0;
    platform::sockaddr_v4 peer{};
    int32_t size = sizeof peer;
    platform::socket_t so = platform::net_accept(l.fd, &peer, &size);
    EXPECT_NE(so, platform::invalid_socket);
    EXPECT_EQ(calls, 3) << "two failures taken silently, then the connection";
    EXPECT_EQ(peer.addr_be, htonl(INADDR_LOOPBACK));
    if (so != platform::invalid_socket) ::close(so);
    ::close(c);
  }
}

TEST(platform_net_accept, exhaustion_and_other_failures_come_back_with_their_codes) {
  struct {
    int e;
    uint32_t code;
  } cases[] = {
      {EMFILE, platform::wsa_emfile}, {ENFILE, platform::wsa_emfile},  {ENOBUFS, platform::wsa_enobufs},
      {ENOMEM, platform::wsa_enobufs}, {ECONNABORTED, platform::wsa_econnreset},
      {EBADF, platform::wsa_eintr},   {EPERM, platform::wsa_eacces},
  };
  listener l;
  for (auto& c : cases) {
    SCOPED_TRACE(std::string("errno ") + std::to_string(c.e));
    scripted = {c.e};
    platform::sockaddr_v4 peer{};
    int32_t size = sizeof peer;
    EXPECT_EQ(platform::net_accept(l.fd, &peer, &size), platform::invalid_socket);
    EXPECT_EQ(platform::net_last_error(), c.code);
  }
}

}  // namespace
