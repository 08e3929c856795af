// platform/windows/net_accept.cpp -- accept, in a file of its own so that a test can put its own
// accept in its place and show the server's handling of every failure.
#include <winsock2.h>

#include "platform/net.h"

namespace platform {

socket_t net_accept(socket_t so, sockaddr_v4* address, int32_t* address_size) {
  sockaddr_in in{};
  int size = sizeof in;
  SOCKET s = ::accept(static_cast<SOCKET>(so), reinterpret_cast<sockaddr*>(&in), &size);
  if (s == INVALID_SOCKET) {
    // A listening socket that another thread closed: as an interrupted accept.
    const int e = WSAGetLastError();
    if (e == WSAENOTSOCK || e == WSAEINVAL) WSASetLastError(WSAEINTR);
    return invalid_socket;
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
