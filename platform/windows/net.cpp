// platform/windows/net.cpp -- Windows Sockets 2.2; the layer's types are the system's own here.
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/errors.h"
#include "platform/windows/calls.h"
#include "platform/windows/net_options.h"

namespace platform {
namespace {

static_assert(sizeof(socket_t) >= sizeof(SOCKET));
static_assert(sizeof(sockaddr_v4) == sizeof(sockaddr_in));

SOCKET native(socket_t so) { return static_cast<SOCKET>(so); }

// A message that would cross a connection's bound is held back by the peer's flow control, so
// only a few commands wait in the system at any time. Windows keeps the size it is given.
constexpr int upgraded_receive_buffer = 64;

int32_t set_int(socket_t so, int level, int name, int value) {
  return win::calls().set_socket_option(native(so), level, name, reinterpret_cast<const char*>(&value),
                                        sizeof value) == 0
             ? 0
             : socket_error;
}

}  // namespace

namespace win {

const option_row* find_option(sock_option option) {
  for (const option_row& row : option_rows)
    if (row.option == option) return &row;
  return nullptr;
}

}  // namespace win

int32_t net_startup(uint16_t version_requested, uint16_t* version_granted) {
  WSADATA data{};
  int e = WSAStartup(version_requested, &data);
  if (version_granted) *version_granted = e == 0 ? data.wVersion : 0;
  return e;
}

int32_t net_cleanup() { return WSACleanup(); }

socket_t net_socket(int32_t family, int32_t type, int32_t protocol) {
  SOCKET s = ::socket(family, type, protocol);
  // A socket that a child process inherited would keep the port open after the server is gone.
  if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s == INVALID_SOCKET ? invalid_socket : static_cast<socket_t>(s);
}

int32_t net_set_option(socket_t so, sock_option option, int32_t value) {
  const win::option_row* row = win::find_option(option);
  if (!row) {
    WSASetLastError(WSAENOPROTOOPT);
    return socket_error;
  }
  return set_int(so, row->level, row->name, value);
}

int32_t net_get_option(socket_t so, sock_option option, int32_t* value) {
  const win::option_row* row = win::find_option(option);
  if (!row) {
    WSASetLastError(WSAENOPROTOOPT);
    return socket_error;
  }
  int v = 0;
  int size = sizeof v;
  if (::getsockopt(native(so), row->level, row->name, reinterpret_cast<char*>(&v), &size) != 0)
    return socket_error;
  *value = v;
  return 0;
}

int32_t net_bind(socket_t so, const sockaddr_v4* address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = address->port_be;
  in.sin_addr.s_addr = address->addr_be;
  return ::bind(native(so), reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0 ? 0 : socket_error;
}

int32_t net_listen(socket_t so, int32_t backlog) {
  return ::listen(native(so), backlog) == 0 ? 0 : socket_error;
}

// A call that net_shutdown cancelled ends as it would after a shutdown elsewhere: a read sees
// the end of the stream, a send the shut-down socket.
int32_t net_recv(socket_t so, void* buffer, int32_t length, int32_t flags) {
  int r = ::recv(native(so), static_cast<char*>(buffer), length, flags);
  if (r == SOCKET_ERROR && WSAGetLastError() == WSA_OPERATION_ABORTED) {
    WSASetLastError(0);
    return 0;
  }
  return r;
}

int32_t net_send(socket_t so, const void* buffer, int32_t length, int32_t flags) {
  int r = ::send(native(so), static_cast<const char*>(buffer), length, flags);
  if (r == SOCKET_ERROR && WSAGetLastError() == WSA_OPERATION_ABORTED) WSASetLastError(WSAESHUTDOWN);
  return r;
}

int32_t net_select_writable(socket_t so) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(native(so), &writable);
  FD_SET(native(so), &failed);
  return ::select(0, nullptr, &writable, &failed, nullptr);
}

int32_t net_select_writable_now(socket_t so) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(native(so), &writable);
  FD_SET(native(so), &failed);
  timeval now{0, 0};
  return ::select(0, nullptr, &writable, &failed, &now);
}

bool net_input_waiting(socket_t so) {
  const int saved = WSAGetLastError();
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(native(so), &readable);
  timeval now{0, 0};
  const bool waiting = ::select(0, &readable, nullptr, nullptr, &now) > 0;
  WSASetLastError(saved);
  return waiting;
}

// A listening socket is readable while a connection waits to be accepted.
bool net_connection_waiting(socket_t so) { return net_input_waiting(so); }

int32_t net_shutdown(socket_t so, int32_t how) {
  if (::shutdown(native(so), how) != 0) return socket_error;
  // A shutdown does not wake another thread blocked in recv or send on the socket here, as it
  // does elsewhere; cancelling the socket's pending calls does.
  if (how != SD_SEND) (void)CancelIoEx(reinterpret_cast<HANDLE>(native(so)), nullptr);
  return 0;
}

int32_t net_close(socket_t so) {
  // Shut down first, as the other backend does, so that the peer sees the end at once even
  // while another thread still holds the socket in a call.
  (void)net_shutdown(so, SD_BOTH);
  return ::closesocket(native(so)) == 0 ? 0 : socket_error;
}

uint32_t net_last_error() { return static_cast<uint32_t>(WSAGetLastError()); }
void net_set_last_error(uint32_t code) { WSASetLastError(static_cast<int>(code)); }

int32_t net_limit_upgraded_receive(socket_t so) {
  return set_int(so, SOL_SOCKET, SO_RCVBUF, upgraded_receive_buffer);
}

uint32_t net_inet_addr(const char* text) {
  in_addr a{};
  if (!text || ::inet_pton(AF_INET, text, &a) != 1) return 0xFFFFFFFFu;
  return a.s_addr;
}

uint16_t net_htons(uint16_t value) { return htons(value); }
uint16_t net_ntohs(uint16_t value) { return ntohs(value); }

// Windows has no per-process limit of sockets to raise.
void net_raise_descriptor_limit() {}

}  // namespace platform
