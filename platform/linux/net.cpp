// platform/linux/net.cpp -- BSD sockets behind the Windows Sockets conventions the server compares.
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/linux/errno_map.h"

namespace platform {
namespace {

int32_t fail_with_errno(int e) {
  set_last_error(socket_code_from_errno(e));
  return socket_error;
}

struct option_row {
  sock_option option;
  int level;
  int name;
};

constexpr option_row options[] = {
    {sock_option::rcvbuf, SOL_SOCKET, SO_RCVBUF},
    {sock_option::sndbuf, SOL_SOCKET, SO_SNDBUF},
    {sock_option::reuseaddr, SOL_SOCKET, SO_REUSEADDR},
    {sock_option::exclusive_address, SOL_SOCKET, SO_REUSEADDR},
    {sock_option::keepalive, SOL_SOCKET, SO_KEEPALIVE},
    {sock_option::nodelay, IPPROTO_TCP, TCP_NODELAY},
    {sock_option::keepidle, IPPROTO_TCP, TCP_KEEPIDLE},
    {sock_option::keepintvl, IPPROTO_TCP, TCP_KEEPINTVL},
    {sock_option::keepcnt, IPPROTO_TCP, TCP_KEEPCNT},
};

// A 64-byte receive buffer would bound the queue, but Linux raises it to its minimum of about
// 2 KiB and then stalls a client's burst on its delayed-acknowledgement and persist timers (a few
// hundred messages a second, sends blocked for 0.6 s). Clamping the advertised window bounds the
// queue the same way without the stall.
constexpr int upgraded_receive_window = 4096;

const option_row* find_option(sock_option option) {
  for (const option_row& row : options)
    if (row.option == option) return &row;
  return nullptr;
}

}  // namespace

int32_t net_startup(uint16_t, uint16_t* version_granted) {
  if (version_granted) *version_granted = 0x0202;
  return 0;
}

int32_t net_cleanup() { return 0; }

socket_t net_socket(int32_t family, int32_t type, int32_t protocol) {
  int domain = family == af_inet ? AF_INET : family;
  int kind = type == sock_stream ? SOCK_STREAM : type;
  int fd = ::socket(domain, kind | SOCK_CLOEXEC, protocol);
  if (fd < 0) return fail_with_errno(errno);
  return fd;
}

int32_t net_set_option(socket_t so, sock_option option, int32_t value) {
  const option_row* row = find_option(option);
  if (!row) return fail_with_errno(ENOPROTOOPT);
  int v = value;
  if (::setsockopt(so, row->level, row->name, &v, sizeof v) != 0) return fail_with_errno(errno);
  return 0;
}

int32_t net_get_option(socket_t so, sock_option option, int32_t* value) {
  const option_row* row = find_option(option);
  if (!row) return fail_with_errno(ENOPROTOOPT);
  int v = 0;
  socklen_t size = sizeof v;
  if (::getsockopt(so, row->level, row->name, &v, &size) != 0) return fail_with_errno(errno);
  *value = v;
  return 0;
}

int32_t net_bind(socket_t so, const sockaddr_v4* address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = address->port_be;
  in.sin_addr.s_addr = address->addr_be;
  if (::bind(so, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return fail_with_errno(errno);
  return 0;
}

int32_t net_listen(socket_t so, int32_t backlog) {
  if (::listen(so, backlog) != 0) return fail_with_errno(errno);
  return 0;
}

int32_t net_recv(socket_t so, void* buffer, int32_t length, int32_t flags) {
  if (length < 0) return fail_with_errno(EINVAL);
  int native = (flags & msg_peek) ? MSG_PEEK : 0;
  for (;;) {
    ssize_t n = ::recv(so, buffer, static_cast<size_t>(length), native);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return fail_with_errno(errno);
  }
}

int32_t net_send(socket_t so, const void* buffer, int32_t length, int32_t) {
  if (length < 0) return fail_with_errno(EINVAL);
  for (;;) {
    ssize_t n = ::send(so, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return fail_with_errno(errno);
  }
}

int32_t net_select_writable(socket_t so) {
  pollfd p{static_cast<int>(so), POLLOUT | POLLPRI, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n >= 0) return n;
    if (errno != EINTR) return fail_with_errno(errno);
  }
}

int32_t net_select_writable_now(socket_t so) {
  // Writable means at least a third of the send buffer is free: a short send fits whole.
  pollfd p{static_cast<int>(so), POLLOUT | POLLPRI, 0};
  for (;;) {
    int n = ::poll(&p, 1, 0);
    if (n >= 0) return n;
    if (errno != EINTR) return fail_with_errno(errno);
  }
}

bool net_input_waiting(socket_t so) {
  const int saved = errno;
  char byte;
  const bool waiting = ::recv(so, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  errno = saved;
  return waiting;
}

bool net_connection_waiting(socket_t so) {
  const int saved = errno;
  pollfd p{static_cast<int>(so), POLLIN, 0};
  const bool waiting = ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  errno = saved;
  return waiting;
}

int32_t net_shutdown(socket_t so, int32_t how) {
  int native = how == sd_both ? SHUT_RDWR : how;
  if (::shutdown(so, native) != 0) return fail_with_errno(errno);
  return 0;
}

int32_t net_close(socket_t so) {
  // Closing alone would not wake a thread blocked in accept or recv on the socket.
  (void)::shutdown(so, SHUT_RDWR);
  if (::close(so) != 0) return fail_with_errno(errno);
  return 0;
}

int32_t net_limit_upgraded_receive(socket_t so) {
  int v = upgraded_receive_window;
  if (::setsockopt(static_cast<int>(so), IPPROTO_TCP, TCP_WINDOW_CLAMP, &v, sizeof v) != 0)
    return fail_with_errno(errno);
  return 0;
}

uint32_t net_last_error() { return last_error(); }
void net_set_last_error(uint32_t code) { set_last_error(code); }

uint32_t net_inet_addr(const char* text) {
  in_addr a{};
  if (!text || ::inet_pton(AF_INET, text, &a) != 1) return 0xFFFFFFFFu;
  return a.s_addr;
}

uint16_t net_htons(uint16_t value) { return htons(value); }
uint16_t net_ntohs(uint16_t value) { return ntohs(value); }

void net_raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace platform
