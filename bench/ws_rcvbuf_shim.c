/* bench/ws_rcvbuf_shim.c -- preloaded into the server for the benchmark: replaces the window
 * clamp of 4096 bytes that the server sets on an upgraded connection by what Q_RCVBUF says:
 *   none        the call is left out, so the system's automatic sizing stays on;
 *   <n>         SO_RCVBUF of n bytes instead (64: a 64-byte receive buffer);
 *   clamp:<n>   the advertised window is clamped to n bytes (TCP_WINDOW_CLAMP);
 *   unbounded   the call is left out and so is the listening socket's receive buffer of 4096
 *               bytes, which accepted sockets take over: no receive bound at all, as a server
 *               without one (npm ws) reads. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  static int (*real)(int, int, int, const void*, socklen_t);
  if (!real) real = (int (*)(int, int, int, const void*, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
  const char* choice = getenv("Q_RCVBUF");
  if (choice && strcmp(choice, "unbounded") == 0 && length == sizeof(int) && *(const int*)value == 4096 &&
      ((level == IPPROTO_TCP && name == TCP_WINDOW_CLAMP) || (level == SOL_SOCKET && name == SO_RCVBUF)))
    return 0;
  if (choice && level == IPPROTO_TCP && name == TCP_WINDOW_CLAMP && length == sizeof(int) &&
      *(const int*)value == 4096) {
    if (strcmp(choice, "none") == 0) return 0;
    if (strncmp(choice, "clamp:", 6) == 0) {
      int clamp = atoi(choice + 6);
      return real(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, sizeof clamp);
    }
    int replaced = atoi(choice);
    return real(fd, SOL_SOCKET, SO_RCVBUF, &replaced, sizeof replaced);
  }
  return real(fd, level, name, value, length);
}
