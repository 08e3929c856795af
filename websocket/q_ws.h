// websocket/q_ws.h -- the WebSocket endpoint of a slot: handshake, frame codec, sending.
#pragma once
#include <atomic>
#include <cstdint>

#include "server/event.h"
#include "transport/q_tls.h"
#include "websocket/q_crypt.h"

constexpr uint32_t c_header_server_size = 2048;

struct Q_WS {
  Q_CRYPT crypt;
  uint8_t saved = 0;
  Q_EVENT send_lock;               // auto-reset, created signalled by the slot
  std::atomic<uint8_t> open{0};
  uint8_t incomplete = 0;
  uint8_t more = 0;
  uint8_t fragmented = 0;
  int32_t opcode_mode = 1;
  int32_t utf8_pending = 3;
  int32_t utf8_start = 1;
  std::atomic<int32_t> version{0};
  // Set by the accept loop for each connection while a writer may still be sending on the last.
  std::atomic<uint32_t> send_size{0};
  std::atomic<uint8_t*> send_buf{nullptr};
  q_tls_t tls;
  // Connection serial number: the accept loop adds 1 on every accept, before it sets the slot's
  // `connected`, so that the writer can tell whether a newer connection is in place.
  std::atomic<uint32_t> serial{0};
  // Message batches carried out on the current connection, counted by the receive loop before
  // it wakes the writer, and 0 between connections.
  std::atomic<uint32_t> batches{0};

  // The response to the upgrade request in c_header_server (c_header_server_size bytes): its
  // length, or <= 0 when the request is not a handshake this system answers. `request` is
  // followed by a NUL at request[length]. Reader thread only.
  int32_t upgrade(char* request, int32_t length, char* c_header_server);
  int32_t upgrade_hybi00(char* request, int32_t length, char* c_header_server);
  // Decodes the frame at `buffer` (`length` bytes in hand; buffer[length] must be writable) in
  // place: the payload length (hybi-00: plus one) with `out` at the payload and a NUL after it,
  // `incomplete` set when the frame is not whole, 0 or negative when the connection ends.
  int32_t decrypt(uint8_t* buffer, int32_t length, uint8_t** out);
  // Sends one message as one frame; -1 when not open or it does not fit, else tls.send's result.
  int32_t send_msg(const void* message, int32_t length);
  int32_t pick_opcode(const uint8_t* data, int32_t length);
  void destroy();
};

// Base64 of `count` bytes into `text`, NUL-terminated; the number of characters written.
int32_t base64_encode(const uint8_t* data, int32_t count, char* text);
