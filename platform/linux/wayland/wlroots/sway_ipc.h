// platform/linux/wayland/wlroots/sway_ipc.h -- sway's IPC: messages over the Unix socket that
// $SWAYSOCK names ("i3-ipc", payload length, type, then JSON).
#pragma once

#include <cstdint>
#include <string>

namespace platform::wlroots {

// Message types of the requests the backend makes.
constexpr uint32_t ipc_run_command = 0;
constexpr uint32_t ipc_subscribe = 2;
constexpr uint32_t ipc_get_tree = 4;
// Events carry this bit in their type.
constexpr uint32_t ipc_event_bit = 0x80000000u;

// The longest reply taken in; a larger tree is refused rather than read without bound.
constexpr uint32_t ipc_reply_max = 16u << 20;
// How long a request waits for the compositor before the connection is given up.
constexpr int ipc_timeout_ms = 2000;

// One connection; not thread-safe (the backend's lock serialises it).
class sway_ipc {
 public:
  ~sway_ipc();
  // 0 when connected to `path`, -1 otherwise.
  int connect(const char* path);
  bool connected() const { return fd_ >= 0; }
  // Sends one request and reads its reply's payload into `reply`: 0, or -1 when the connection
  // failed (it is closed then, and the next request connects again).
  int request(uint32_t type, const std::string& payload, std::string* reply);
  // Subscribes this connection to the events named in `events` (a JSON array): 0 or -1. After it
  // the connection carries events only.
  int subscribe(const char* events);
  // Reads the events that have arrived, without waiting for more: how many, or -1 when the
  // connection failed (it is closed then).
  int drain_events();

 private:
  void close_connection();
  int send_all(const void* data, size_t size);
  int receive_all(void* data, size_t size);
  int receive_message(uint32_t* type, std::string* payload);

  int fd_ = -1;
  std::string path_;
};

}  // namespace platform::wlroots
