// server/q_socket.h -- the server object: configuration, buffer pool, the 1024 slots, addresses.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/net.h"
#include "server/q_ram.h"
#include "websocket/q_task.h"

// Compiled-in defaults of the configuration. The shipped program uses these values; tests build
// the server object with others.
struct Q_DEFAULTS {
  uint8_t progress = 1;
  uint8_t listen = 1;
  uint8_t print_once = 0;
  uint8_t print = 1;
  uint8_t verbose = 1;
  uint8_t write = 1;
  char addr_local[64] = {};
  char addr_remote[64] = {};
  uint16_t port_local = 81;
  uint16_t port_remote = 0;
  uint16_t connections = 32;
  uint32_t packet_length_r = 4096;
  int32_t so_type = platform::sock_stream;
  int32_t so_protocol = platform::ipproto_tcp;
  // How long a connection may take to complete its upgrade request, TLS handshake included,
  // before it is closed and its slot freed. Upgraded connections have no idle limit.
  uint32_t upgrade_limit_ms = 10000;
};

constexpr uint16_t max_connections = 1024;
constexpr uint16_t default_connections = 32;

struct Q_SOCKET {
  // Configuration, in this order.
  uint8_t progress;
  uint8_t listen;
  uint8_t print_once;
  uint8_t print;
  uint8_t verbose;
  uint8_t write;
  char addr_local[64];
  char addr_remote[64];
  uint16_t port_local;
  uint16_t port_remote;
  uint16_t connections;
  uint32_t packet_length_r;
  int32_t so_type;
  int32_t so_protocol;
  uint32_t upgrade_limit_ms;

  Q_RAM pool;
  Q_TASK tasks[max_tasks];
  uint8_t constructed;
  platform::sockaddr_v4 sin_local;
  platform::sockaddr_v4 sin_remote;

  explicit Q_SOCKET(const Q_DEFAULTS& defaults = Q_DEFAULTS{});
  Q_SOCKET(const Q_SOCKET&) = delete;
  Q_SOCKET& operator=(const Q_SOCKET&) = delete;

  // 0 when the server may start, -1 when it may not. Called once, by the constructor.
  int32_t config();
  // Networking: the listening socket, the readers' start, the wait for the stop signal.
  int32_t net_start();
  int32_t listen_start();

 private:
  Q_DEFAULTS defaults_;
};

// Process-wide state of the listener.
extern std::atomic<platform::socket_t> so_listen;
extern std::atomic<int32_t> active;
extern std::atomic<uint8_t> stopping;
// The number of slots in service, for the per-connection lines; set before any reader runs.
extern uint16_t served_connections;

// The reader thread routine (parameter: the slot) and its loop.
uint32_t bootstrap_r(void* task);
int32_t accept_loop(Q_TASK* task);
