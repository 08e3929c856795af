// platform/windows/net_options.h -- the socket options the server sets, as Windows names them.
#pragma once
#include <winsock2.h>

#include "platform/net.h"

namespace platform::win {

// IPPROTO_TCP options of the keep-alive probes, by their numbers in Windows Sockets.
constexpr int tcp_keepalive_idle = 3;       // TCP_KEEPALIVE: idle time before the first probe, s
constexpr int tcp_keepalive_count = 16;     // TCP_KEEPCNT
constexpr int tcp_keepalive_interval = 17;  // TCP_KEEPINTVL

struct option_row {
  sock_option option;
  int level;
  int name;
};

constexpr option_row option_rows[] = {
    {sock_option::rcvbuf, SOL_SOCKET, SO_RCVBUF},
    {sock_option::sndbuf, SOL_SOCKET, SO_SNDBUF},
    {sock_option::reuseaddr, SOL_SOCKET, SO_REUSEADDR},
    {sock_option::exclusive_address, SOL_SOCKET, SO_EXCLUSIVEADDRUSE},
    {sock_option::keepalive, SOL_SOCKET, SO_KEEPALIVE},
    {sock_option::nodelay, IPPROTO_TCP, TCP_NODELAY},
    {sock_option::keepidle, IPPROTO_TCP, tcp_keepalive_idle},
    {sock_option::keepintvl, IPPROTO_TCP, tcp_keepalive_interval},
    {sock_option::keepcnt, IPPROTO_TCP, tcp_keepalive_count},
};

// The row of `option`, null for one this system does not have.
const option_row* find_option(sock_option option);

}  // namespace platform::win
