// transport/socket_calls.h -- the socket calls the transport makes, reachable for fault injection.
#pragma once
#include <cstdint>

#include "platform/net.h"

// The transport reaches the socket only through this table. It holds the platform's calls;
// tests replace entries (before any transport is in use) to give the failures the system
// cannot be made to give on demand: an interrupted receive, exhausted buffer space.
struct q_socket_calls {
  int32_t (*recv)(platform::socket_t so, void* buffer, int32_t length, int32_t flags);
  int32_t (*send)(platform::socket_t so, const void* buffer, int32_t length, int32_t flags);
  int32_t (*select_writable)(platform::socket_t so);
  uint32_t (*last_error)();
  void (*set_last_error)(uint32_t code);
  int32_t (*select_writable_now)(platform::socket_t so);
};

extern q_socket_calls tls_socket_calls;
