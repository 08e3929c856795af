// platform/linux/errno_map.cpp -- the one mapping of errno values to the codes the server compares.
#include "platform/linux/errno_map.h"

#include <cerrno>

namespace platform {
namespace {

struct code_row {
  int e;
  uint32_t system;  // system error code, 0 where the socket code is the only meaning
  uint32_t socket;  // Windows Sockets code, 0 where there is none
  bool socket_alias = false;  // errno gives this socket code, but the code's own errno is another
};

constexpr code_row rows[] = {
    {EPERM, 1314, 10013, true},          // a required privilege is not held
    {EPERM, 1300, 0},              // not all privileges were assigned
    {ENOENT, 2, 0},
    {EINTR, 1223, 10004},
    {EIO, 1117, 0},
    {EBADF, 6, 10038, true},             // a socket the other thread closed: "not a socket"
    {EAGAIN, 997, 10035},
    {ENOMEM, 8, 10055, true},
    {EACCES, 5, 10013},
    {EFAULT, 487, 10014},
    {EBUSY, 170, 0},
    {EEXIST, 183, 0},
    {EINVAL, 87, 10022},
    {EMFILE, 4, 10024},
    {ENFILE, 4, 10024, true},            // the system's table of open files is full
    {ENOSPC, 112, 0},
    {EPIPE, 232, 10054, true},           // the peer went away while we sent
    {ENAMETOOLONG, 206, 0},
    {ENOSYS, 50, 0},
    {ENOTSOCK, 0, 10038},
    {EDESTADDRREQ, 0, 10039},
    {EMSGSIZE, 0, 10040},
    {EPROTOTYPE, 0, 10041},
    {ENOPROTOOPT, 0, 10042},
    {EPROTONOSUPPORT, 0, 10043},
    {ESOCKTNOSUPPORT, 0, 10044},
    {EOPNOTSUPP, 0, 10045},
    {EPFNOSUPPORT, 0, 10046},
    {EAFNOSUPPORT, 0, 10047},
    {EADDRINUSE, 0, 10048},
    {EADDRNOTAVAIL, 0, 10049},
    {ENETDOWN, 0, 10050},
    {ENETUNREACH, 0, 10051},
    {ENETRESET, 0, 10052},
    {ECONNABORTED, 0, 10053},
    {ECONNRESET, 0, 10054},
    {ENOBUFS, 0, 10055},
    {EISCONN, 0, 10056},
    {ENOTCONN, 0, 10057},
    {ESHUTDOWN, 0, 10058},
    {ETIMEDOUT, 0, 10060},
    {ECONNREFUSED, 0, 10061},
    {EHOSTDOWN, 0, 10064},
    {EHOSTUNREACH, 0, 10065},
    {EALREADY, 0, 10037},
    {EINPROGRESS, 0, 10036},
};

constexpr uint32_t generic_system_code = 31;   // a device attached to the system is not functioning
constexpr uint32_t generic_socket_code = 10022;

}  // namespace

uint32_t system_code_from_errno(int e) {
  for (const code_row& row : rows)
    if (row.e == e) return row.system ? row.system : row.socket;
  return generic_system_code;
}

uint32_t socket_code_from_errno(int e) {
  for (const code_row& row : rows)
    if (row.e == e) return row.socket ? row.socket : generic_socket_code;
  return generic_socket_code;
}

bool errno_from_code(uint32_t code, int* e) {
  for (const code_row& row : rows) {
    if ((row.socket == code && !row.socket_alias) || row.system == code) {
      *e = row.e;
      return true;
    }
  }
  return false;
}

}  // namespace platform
