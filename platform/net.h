// platform/net.h -- TCP sockets with the Windows Sockets result conventions the server compares.
#pragma once
#include <cstdint>

namespace platform {

// Wide enough for every system's socket handle (64 bits on Windows).
using socket_t = uint64_t;
constexpr socket_t invalid_socket = ~socket_t{0};
constexpr int32_t socket_error = -1;

// Address family, types and protocols as the configuration names them.
constexpr int32_t af_inet = 2;
constexpr int32_t sock_stream = 1;
constexpr int32_t ipproto_tcp = 6;

// Windows Sockets error codes the server compares or names.
constexpr uint32_t wsa_eintr = 10004;
constexpr uint32_t wsa_ebadf = 10009;
constexpr uint32_t wsa_eacces = 10013;
constexpr uint32_t wsa_efault = 10014;
constexpr uint32_t wsa_einval = 10022;
constexpr uint32_t wsa_emfile = 10024;
constexpr uint32_t wsa_ewouldblock = 10035;
constexpr uint32_t wsa_enotsock = 10038;
constexpr uint32_t wsa_eaddrinuse = 10048;
constexpr uint32_t wsa_eaddrnotavail = 10049;
constexpr uint32_t wsa_econnaborted = 10053;
constexpr uint32_t wsa_econnreset = 10054;
constexpr uint32_t wsa_enobufs = 10055;
constexpr uint32_t wsa_enotconn = 10057;
constexpr uint32_t wsa_eshutdown = 10058;
constexpr uint32_t wsa_etimedout = 10060;
constexpr uint32_t wsa_econnrefused = 10061;

// An IPv4 socket address, laid out as the system's (16 bytes, port and address big-endian).
struct sockaddr_v4 {
  uint16_t family;
  uint16_t port_be;
  uint32_t addr_be;
  uint8_t zero[8];
};
static_assert(sizeof(sockaddr_v4) == 16);

// Options the server sets, each with an integer value.
enum class sock_option {
  rcvbuf,     // SOL_SOCKET SO_RCVBUF
  sndbuf,     // SOL_SOCKET SO_SNDBUF
  reuseaddr,  // SOL_SOCKET SO_REUSEADDR
  // For a listening socket: its address stays its own while it listens, so that no other
  // program can bind the port and take part of its connections, and a restarted server can bind
  // it at once. Linux: SO_REUSEADDR (which lets a new socket bind past connections of an ended
  // one and refuses it while another listens); Windows: SO_EXCLUSIVEADDRUSE (its SO_REUSEADDR
  // would let another socket bind the port meanwhile).
  exclusive_address,
  keepalive,  // SOL_SOCKET SO_KEEPALIVE
  nodelay,    // IPPROTO_TCP TCP_NODELAY
  keepidle,   // IPPROTO_TCP idle time before the first probe, seconds
  keepintvl,  // IPPROTO_TCP time between probes, seconds
  keepcnt,    // IPPROTO_TCP unanswered probes before the connection is dropped
};

constexpr int32_t msg_peek = 2;
constexpr int32_t sd_send = 1;
constexpr int32_t sd_both = 2;

// 0 and the version granted (on Linux always 2.2), or the system's error code.
int32_t net_startup(uint16_t version_requested, uint16_t* version_granted);
int32_t net_cleanup();

// Every call below returns what the Windows Sockets call of the same name returns, and leaves
// the Windows Sockets code of a failure for net_last_error().
socket_t net_socket(int32_t family, int32_t type, int32_t protocol);
int32_t net_set_option(socket_t so, sock_option option, int32_t value);
int32_t net_get_option(socket_t so, sock_option option, int32_t* value);
int32_t net_bind(socket_t so, const sockaddr_v4* address);
int32_t net_listen(socket_t so, int32_t backlog);
// A signal never interrupts it, nor does a network error that only the new connection has
// suffered: it accepts the next one. Once the listening socket is shut down or closed by another
// thread, it fails with wsa_eintr. Running out of descriptors gives wsa_emfile, out of memory or
// buffers wsa_enobufs.
socket_t net_accept(socket_t so, sockaddr_v4* address, int32_t* address_size);
// flags: 0 or msg_peek. Never interrupted by a signal. 0 is the peer's orderly close.
int32_t net_recv(socket_t so, void* buffer, int32_t length, int32_t flags);
// Never raises SIGPIPE: a peer that went away gives wsa_econnreset.
int32_t net_send(socket_t so, const void* buffer, int32_t length, int32_t flags);
// Waits without a time-out until `so` is writable or has an exception; > 0 then, <= 0 on failure.
int32_t net_select_writable(socket_t so);
// The same look without waiting: > 0 when `so` is writable (or has an exception) now, 0 when a
// send would have to wait for the peer, < 0 on failure. A writable socket takes a short send
// whole at once.
int32_t net_select_writable_now(socket_t so);
// Whether received bytes wait on `so` now, so that a read would not wait; never waits. False on
// failure too. The thread's last error is left as it was.
bool net_input_waiting(socket_t so);
// Whether a connection waits to be accepted on the listening socket `so` now (every reader is
// busy, or none has taken it yet); never waits. False on failure too; the thread's last error
// is left as it was.
bool net_connection_waiting(socket_t so);
int32_t net_shutdown(socket_t so, int32_t how);
int32_t net_close(socket_t so);

uint32_t net_last_error();
void net_set_last_error(uint32_t code);

// Dotted IPv4 text to a big-endian address; 0xFFFFFFFF when it is not one.
uint32_t net_inet_addr(const char* text);
uint16_t net_htons(uint16_t value);
uint16_t net_ntohs(uint16_t value);

// Bounds the input that may wait in the system for an upgraded connection, so that stale motion
// does not pile up behind a busy reader. Each system has its own way (see its net.cpp).
int32_t net_limit_upgraded_receive(socket_t so);

// Raises the soft limit of open descriptors to the hard limit (Windows has none to raise).
void net_raise_descriptor_limit();

}  // namespace platform
