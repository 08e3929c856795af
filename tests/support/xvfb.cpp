// tests/support/xvfb.cpp -- a throw-away X server and helper programs for tests.
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace xtest {

namespace {

pid_t spawn(const std::vector<std::string>& argv, int keep_fd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  for (int fd = 3; fd < 256; ++fd) {
    if (fd != keep_fd) close(fd);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// The X server on display `number` completes a connection set-up: the first byte of its answer
// is 1. A number handed out is no proof: the server can still end before it serves anyone.
bool x_server_answers(int number) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
  // The abstract name first, as Xlib does on Linux.
  std::memcpy(addr.sun_path + 1, name.c_str(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  if (!ok) {
    std::memset(addr.sun_path, 0, sizeof addr.sun_path);
    std::memcpy(addr.sun_path, name.c_str(), name.size());
    ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Little-endian, protocol 11.0, no authorisation.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ok = ok && write(fd, setup, sizeof setup) == static_cast<ssize_t>(sizeof setup);
  unsigned char first = 0;
  pollfd p{fd, POLLIN, 0};
  ok = ok && poll(&p, 1, 10000) == 1 && read(fd, &first, 1) == 1 && first == 1;
  close(fd);
  return ok;
}

}  // namespace

bool child::start(const std::vector<std::string>& argv) {
  stop();
  pid = spawn(argv, -1);
  return pid > 0;
}

void child::stop() {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  // A child that ignores SIGTERM gets SIGKILL after five seconds.
  for (int i = 0; i < 250 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(20000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

bool xvfb::start(const std::string& screen) {
  // Should a start fail all the same (a display taken meanwhile, say), the next try comes a
  // little later each time.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (start_once(screen)) return true;
    server.stop();
    usleep(static_cast<useconds_t>(10000 * (attempt + 1)));
  }
  return false;
}

bool xvfb::start_once(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  server.pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp", "-screen", "0",
                      screen},
                     fds[1]);
  close(fds[1]);
  // Xvfb writes the number and its newline apart, and a pipe closed after the first part makes
  // its second write fail, which Xvfb takes as fatal: read to the newline, and keep the pipe
  // open until the server has answered.
  char buffer[16] = {};
  size_t have = 0;
  while (server.pid > 0 && have < sizeof buffer - 1 && !std::strchr(buffer, '\n')) {
    ssize_t n = read(fds[0], buffer + have, sizeof buffer - 1 - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  if (!std::strchr(buffer, '\n')) {
    close(fds[0]);
    server.stop();
    return false;
  }
  int number = atoi(buffer);
  bool answers = x_server_answers(number);
  close(fds[0]);
  if (!answers) return false;
  display = ":" + std::to_string(number);
  setenv("DISPLAY", display.c_str(), 1);
  return true;
}

}  // namespace xtest
