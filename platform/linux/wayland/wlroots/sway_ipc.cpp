// platform/linux/wayland/wlroots/sway_ipc.cpp -- requests and replies on sway's IPC socket.
#include "platform/linux/wayland/wlroots/sway_ipc.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace platform::wlroots {
namespace {

constexpr char ipc_magic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr size_t ipc_header_size = sizeof ipc_magic + 8;

}  // namespace

sway_ipc::~sway_ipc() { close_connection(); }

void sway_ipc::close_connection() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int sway_ipc::connect(const char* path) {
  close_connection();
  sockaddr_un addr{};
  if (!path || std::strlen(path) >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  fd_ = fd;
  path_ = path;
  return 0;
}

int sway_ipc::send_all(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// A compositor that stops answering costs at most ipc_timeout_ms per read.
int sway_ipc::receive_all(void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    pollfd pfd{fd_, POLLIN, 0};
    int ready = poll(&pfd, 1, ipc_timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    ssize_t n = recv(fd_, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int sway_ipc::receive_message(uint32_t* type, std::string* payload) {
  char header[ipc_header_size];
  uint32_t length = 0;
  if (receive_all(header, sizeof header) != 0 || std::memcmp(header, ipc_magic, sizeof ipc_magic) != 0) return -1;
  std::memcpy(&length, header + sizeof ipc_magic, 4);
  std::memcpy(type, header + sizeof ipc_magic + 4, 4);
  if (length > ipc_reply_max) return -1;
  payload->resize(length);
  return length > 0 ? receive_all(payload->data(), length) : 0;
}

int sway_ipc::request(uint32_t type, const std::string& payload, std::string* reply) {
  if (fd_ < 0 && (path_.empty() || connect(path_.c_str()) != 0)) return -1;
  char header[ipc_header_size];
  std::memcpy(header, ipc_magic, sizeof ipc_magic);
  uint32_t length = static_cast<uint32_t>(payload.size());
  std::memcpy(header + sizeof ipc_magic, &length, 4);
  std::memcpy(header + sizeof ipc_magic + 4, &type, 4);
  uint32_t reply_type = 0;
  // Replies come in the order of the requests; a connection that requests is never subscribed.
  if (send_all(header, sizeof header) != 0 || send_all(payload.data(), payload.size()) != 0 ||
      receive_message(&reply_type, reply) != 0 || reply_type != type) {
    close_connection();
    return -1;
  }
  return 0;
}

int sway_ipc::subscribe(const char* events) {
  std::string reply;
  if (request(ipc_subscribe, events, &reply) != 0) return -1;
  if (reply.find("true") == std::string::npos) {
    close_connection();
    return -1;
  }
  return 0;
}

int sway_ipc::drain_events() {
  if (fd_ < 0) return -1;
  int count = 0;
  std::string payload;
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    int ready = poll(&pfd, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return count;
    // Sway writes each event whole: once its first byte is here, the rest follows at once.
    uint32_t type = 0;
    if (ready < 0 || receive_message(&type, &payload) != 0 || !(type & ipc_event_bit)) {
      close_connection();
      return -1;
    }
    ++count;
  }
}
}  // namespace platform::wlroots
