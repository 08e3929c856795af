// websocket/q_ws.h -- the WebSocket endpoint of a slot: handshake, frame codec, sending.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "slot/event.h"
#include "transport/q_tls.h"
#include "websocket/q_crypt.h"

constexpr uint32_t c_header_server_size = 2048;

// decrypt's results that end the connection.
constexpr int32_t decrypt_closed = -8;       // a close frame came (its reply in close_owed), or the input ended
constexpr int32_t framing_error = -1;        // RSV bits set, a 64-bit length with its top bit; hybi-00: no 0x00 first
constexpr int32_t stray_continuation = -2;   // a continuation with no fragmented message begun
constexpr int32_t bad_opcode = -3;           // a reserved opcode, or a fragmented or long control frame
constexpr int32_t interleaved_message = -4;  // a text or binary frame while a fragmented message is unfinished

// RFC 6455 opcodes of the frames the endpoint tells apart.
constexpr uint8_t opcode_ping = 9;
constexpr uint8_t opcode_pong = 10;

// Close status codes the server sends.
constexpr uint16_t close_normal = 1000;
constexpr uint16_t close_protocol_error = 1002;
constexpr uint16_t close_too_big = 1009;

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
  // Hand-offs to the writer (batches and pongs), counted by the reader, and the count the
  // writer had read when it last found nothing more owed. While they differ the reader sends
  // no acknowledgement itself, so that nothing overtakes what the writer still owes.
  std::atomic<uint32_t> handoffs{0};
  std::atomic<uint32_t> handoffs_done{0};
  // The opcode of the frame decrypt decoded last (hybi-00: text), and whether it was the last
  // frame of its message (FIN; hybi-00: always).
  uint8_t frame_opcode = 0;
  uint8_t frame_final = 1;
  // The status of the close frame the connection owes its peer after a close frame came
  // (decrypt_closed with `version` still set): 1000, or 1002 for a malformed close. 0 otherwise.
  uint16_t close_owed = 0;
  // While `incomplete`: the whole frame's size, header and payload, once its header is in hand
  // (0 before), so that a frame the region can never hold is refused before it arrives.
  uint64_t frame_size = 0;

  // The pong the writer owes: the payload of the last ping not yet answered, to be sent once the
  // batches counted before that ping are acknowledged. A later ping replaces it (RFC 6455 lets
  // an endpoint answer only the most recent one). Guarded by pong_lock; cleared between
  // connections.
  static constexpr int32_t control_payload_max = 125;
  struct owed_pong {
    uint8_t payload[control_payload_max];
    int32_t length = 0;
    uint32_t after = 0;   // the batch count when the ping arrived
    uint32_t serial = 0;  // the connection it is owed to
    uint8_t owed = 0;
  };
  std::mutex pong_lock;
  owed_pong pong;

  // The response to the upgrade request in c_header_server (c_header_server_size bytes): its
  // length, or <= 0 when the request is not a handshake this system answers. `request` is
  // followed by a NUL at request[length]. Reader thread only.
  int32_t upgrade(char* request, int32_t length, char* c_header_server);
  int32_t upgrade_hybi00(char* request, int32_t length, char* c_header_server);
  // Decodes the frame at `buffer` (`length` bytes in hand; buffer[length] must be writable) in
  // place: the payload length (hybi-00: plus one), possibly 0, with `out` at the payload and a
  // NUL after it, `frame_opcode` telling data (0, 1, 2) from ping (9) and pong (10) and
  // `frame_final` the last frame of a message; `incomplete` set when the frame is not whole;
  // negative when the connection ends: decrypt_closed, or a protocol error (framing_error,
  // stray_continuation, bad_opcode, interleaved_message). An RFC 6455 close frame is not
  // answered here: decrypt_closed with `close_owed` set leaves the reply to the caller
  // (close_with), which first sends what the messages before it are owed.
  int32_t decrypt(uint8_t* buffer, int32_t length, uint8_t** out);
  // Sends one message as one frame; -1 when not open or it does not fit, else tls.send's result.
  int32_t send_msg(const void* message, int32_t length);
  // The same with the frame's opcode given (0: chosen by pick_opcode), and sent only while the
  // connection numbered `for_serial` is the one in place; -1 (nothing sent) otherwise.
  int32_t send_frame(uint8_t opcode, const void* message, int32_t length, uint32_t for_serial);
  // Ends an RFC 6455 connection for a reason: the close frame with `code`, sent at once by the
  // caller's thread; `version` is 0 afterwards, so no further message follows it.
  void close_with(uint16_t code);
  // The same made at once or not at all: > 0 when the frame went out without waiting for the
  // send lock or the peer; else nothing was sent (-1 or 0). For the reader, which must never
  // wait for a slow client.
  int32_t send_msg_now(const void* message, int32_t length);
  // send_frame, made at once (`now`) or waiting as it may.
  int32_t send_frame_as(uint8_t opcode, const void* message, int32_t length, uint32_t for_serial,
                        bool now);
  int32_t pick_opcode(const uint8_t* data, int32_t length);
  void destroy();
};

// Base64 of `count` bytes into `text`, NUL-terminated; the number of characters written.
int32_t base64_encode(const uint8_t* data, int32_t count, char* text);
