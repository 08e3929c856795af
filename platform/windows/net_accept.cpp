// platform/windows/net_accept.cpp -- accept, in a file of its own so that a test can put its own
// accept in its place and show the server's handling of every failure.
#include <winsock2.h>

#include "platform/net.h"

namespace platform {

namespace {

// A listening socket that another thread closed: as an interrupted accept.
socket_t closed_while_waiting(int e) {
  WSASetLastError(e == WSAENOTSOCK || e == WSAEINVAL ? WSAEINTR : e);
  return invalid_socket;
}

}  // namespace

socket_t net_accept(socket_t so, sockaddr_v4* address, int32_t* address_size) {
  sockaddr_in in{};
  SOCKET s = INVALID_SOCKET;
  for (;;) {
    int size = sizeof in;
    s = ::accept(static_cast<SOCKET>(so), reinterpret_cast<sockaddr*>(&in), &size);
    if (s != INVALID_SOCKET) break;
    const int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) return closed_while_waiting(e);
    // Wine wakes more than one blocked accept for one connection, and the others fail as if
    // the socket did not block: wait until a connection is there again, then take it.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(so), &readable);
    if (::select(0, &readable, nullptr, nullptr, nullptr) == SOCKET_ERROR)
      return closed_while_waiting(WSAGetLastError());
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (address && address_size && *address_size >= static_cast<int32_t>(sizeof(sockaddr_v4))) {
    address->family = static_cast<uint16_t>(in.sin_family);
    address->port_be = in.sin_port;
    address->addr_be = in.sin_addr.s_addr;
    for (uint8_t& z : address->zero) z = 0;
    *address_size = sizeof(sockaddr_v4);
  }
  return static_cast<socket_t>(s);
}

}  // namespace platform
