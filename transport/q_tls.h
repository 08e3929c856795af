// transport/q_tls.h -- the byte stream under every connection: raw socket, or TLS over memory BIOs.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

#include "platform/net.h"
#include "server/event.h"

struct q_tls_t {
  std::atomic<SSL*> ssl{nullptr};   // null in raw mode
  std::atomic<int32_t> refs{0};     // the owner's reference plus one per operation in progress
  Q_EVENT lock;                     // auto-reset, created signalled by the slot
  BIO* bio_r = nullptr;
  BIO* bio_w = nullptr;
  std::atomic<platform::socket_t> so{platform::invalid_socket};
  std::atomic<uint32_t> err_recv{0};
  std::atomic<uint32_t> err_send{0};
  std::atomic<int32_t> err_tls{0};
  uint8_t* p_recv = nullptr;        // the handshake's staging buffer: the slot's receive region
  uint32_t p_recv_size = 0;

  int32_t attach(SSL_CTX* server_ctx);
  int32_t handshake();
  int32_t recv(void* buffer, int32_t size);
  int32_t send(const void* data, int32_t length);
  int32_t send_raw(const void* data, int32_t length);
  void close();
  void destroy();

  // Loads the chain and key (null keeps the stored name); 0 and tls_available set on success.
  static int32_t load_cer(const char16_t* cer, const char16_t* key);
};

// Process-wide, written while the configuration runs and only read afterwards.
extern SSL_CTX* server_ctx;
extern bool tls_available;

// The configuration's TLS step: prints the library's version line, creates server_ctx and
// applies its settings ("cannot create server SSL context" when it cannot be made).
void tls_context_create();

// The default certificate file, a chain and its key in one PEM file in the working directory.
extern const char16_t* const default_certificate_file;

// UTF-16 to UTF-8 into a 65536-byte buffer; bytes written before the NUL, or 0 on failure.
uint32_t utf16_to_utf8(char* out, const char16_t* in);
