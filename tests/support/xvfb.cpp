// tests/support/xvfb.cpp -- a throw-away X server and helper programs for tests.
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
  int fds[2];
  if (pipe(fds) != 0) return false;
  server.pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp", "-screen", "0",
                      screen},
                     fds[1]);
  close(fds[1]);
  char buffer[16] = {};
  ssize_t n = server.pid > 0 ? read(fds[0], buffer, sizeof buffer - 1) : -1;
  close(fds[0]);
  if (n <= 0) {
    server.stop();
    return false;
  }
  display = ":" + std::to_string(atoi(buffer));
  setenv("DISPLAY", display.c_str(), 1);
  return true;
}

}  // namespace xtest
