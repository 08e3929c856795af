// platform/linux/net_accept.cpp -- accept, in a file of its own so that a test can put its own
// accept in its place and show the server's handling of every failure.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/linux/errno_map.h"
#include "platform/net.h"

namespace platform {
namespace {

// Linux's accept also reports network errors already pending on the new connection, which the
// connection, not the listening socket, has suffered (accept(2)): they are taken as a connection
// that went away, and accept is made again.
constexpr int pending_network_errors[] = {ENETDOWN,    EPROTO,     ENOPROTOOPT, EHOSTDOWN,
                                          ENONET,      EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH};

bool is_pending_network_error(int e) {
  for (int p : pending_network_errors)
    if (p == e) return true;
  return false;
}

}  // namespace

socket_t net_accept(socket_t so, sockaddr_v4* address, int32_t* address_size) {
  sockaddr_in in{};
  for (;;) {
    socklen_t size = sizeof in;
    int fd = ::accept4(so, reinterpret_cast<sockaddr*>(&in), &size, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (address && address_size && *address_size >= static_cast<int32_t>(sizeof(sockaddr_v4))) {
        address->family = static_cast<uint16_t>(in.sin_family);
        address->port_be = in.sin_port;
        address->addr_be = in.sin_addr.s_addr;
        for (uint8_t& z : address->zero) z = 0;
        *address_size = sizeof(sockaddr_v4);
      }
      return fd;
    }
    int e = errno;
    if (e == EINTR || is_pending_network_error(e)) continue;
    // A listening socket shut down or closed by another thread: as an interrupted accept.
    if (e == EINVAL || e == EBADF) {
      set_last_error(wsa_eintr);
      return socket_error;
    }
    // A connection reset while it waited in the backlog.
    if (e == ECONNABORTED) {
      set_last_error(wsa_econnreset);
      return socket_error;
    }
    set_last_error(socket_code_from_errno(e));
    return socket_error;
  }
}

}  // namespace platform
