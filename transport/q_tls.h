// transport/q_tls.h -- the byte stream under every connection: raw socket, or TLS over memory BIOs.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/net.h"
#include "slot/event.h"

// Plaintext is encrypted in chunks of at most this many bytes, each chunk's ciphertext sent whole.
constexpr int32_t tls_send_chunk = 196608;

// Size, in units, of each stored certificate and key file name (and in bytes of its UTF-8 form).
constexpr uint32_t tls_name_units = 65536;

// Threads: the slot's reader calls attach, handshake, recv, send and close; its writer calls send
// and close; the slot teardown calls close and destroy. In TLS mode `lock` serialises the use of
// the SSL object and its BIOs and `refs` keeps the object alive while either thread is inside an
// operation. Raw mode takes neither.
struct q_tls_t {
  std::atomic<SSL*> ssl{nullptr};   // null in raw mode
  std::atomic<int32_t> refs{0};     // the owner's reference plus one per operation in progress
  Q_EVENT lock;                     // auto-reset, created signalled by the slot
  std::atomic<BIO*> bio_r{nullptr};  // ciphertext from the peer; owned by `ssl` once attached
  std::atomic<BIO*> bio_w{nullptr};  // ciphertext for the peer; owned by `ssl` once attached
  std::atomic<platform::socket_t> so{platform::invalid_socket};
  std::atomic<uint32_t> err_recv{0};
  std::atomic<uint32_t> err_send{0};
  std::atomic<int32_t> err_tls{0};
  // A failed SSL_read met behind records already decrypted (reader thread, under `lock`): its
  // result and error code, reported by the next tls.recv; error 0 when there is none.
  int32_t held_result = 0;
  int32_t held_error = 0;
  uint8_t* p_recv = nullptr;        // the handshake's staging buffer: the slot's receive region
  uint32_t p_recv_size = 0;

  // Operations in progress on the socket they read at their start. close() shuts the socket down
  // at once, which ends them, but releases the descriptor only when none is left, so that its
  // number, which the next accept may be given, never reaches a late step of the other thread.
  std::atomic<int32_t> so_users{0};
  struct socket_use;  // one such operation's hold, below
  // The SSL object close() has detached while an operation still held a reference; the
  // operation that drops the last reference frees it. attach waits until it is gone.
  std::atomic<SSL*> retired{nullptr};
  // Serialises the ciphertext sends of tls.send callers (the writer, and the reader's upgrade
  // response and close reply), so that the bytes reach the socket in the order they were made.
  std::mutex send_gate;
  // The write BIO's second buffer (guarded by send_gate): tls.send swaps it into the BIO under
  // `lock` and sends the queued ciphertext from the buffer it took out with `lock` released.
  BUF_MEM* spare = nullptr;

  // A new SSL object of `server_ctx` on this transport: 0, or -1 when it or a BIO cannot be made.
  // Waits until no operation still holds a reference on the previous connection's object.
  int32_t attach(SSL_CTX* server_ctx);
  // The TLS server handshake, run to completion before any other traffic: 0 when it completed.
  int32_t handshake();
  // Up to `size` bytes of application data: the count, or <= 0 on close or failure.
  int32_t recv(void* buffer, int32_t size);
  // Whether the connection's socket holds bytes not read yet, so that the next recv goes on at
  // once (or finishes a record the peer is sending). Never waits.
  bool input_waiting();
  // `length` bytes: `length` when all went out, <= 0 on failure.
  int32_t send(const void* data, int32_t length);
  // A short send made at once or not at all: as send when the socket can take it without
  // waiting and no other send is under way; else 0 with nothing sent (the caller hands the
  // bytes to a thread that may wait). Never waits for the peer.
  int32_t send_now(const void* data, int32_t length);
  // TLS mode's send, with a reference taken and send_gate held: encrypts in chunks, sends each
  // chunk's ciphertext on `so`, drops the reference.
  int32_t send_encrypted(platform::socket_t so, const void* data, int32_t length);
  // One socket send with the retry on exhausted buffer space: the last send's result.
  int32_t send_raw(const void* data, int32_t length);
  // Sends close_notify on an open TLS connection, so that the peer sees the end as the server's
  // and not as a truncation: 0 when it went out, -1 otherwise (raw mode, no handshake, a failed
  // send). Reader thread, before close(). Blocks like any send while the socket is full.
  int32_t notify_close();
  // Ends the connection: the transport is raw with no socket afterwards; `lock` is kept.
  void close();
  // The final release with the slot: closes `lock`, then does what close() does.
  void destroy();

  // Loads the chain and key (null keeps the stored name); 0 and tls_available set on success.
  static int32_t load_cer(const char16_t* cer, const char16_t* key);

  // The stored file names and their UTF-8 forms, class-wide.
  static char16_t tls_cer[tls_name_units];
  static char16_t tls_key[tls_name_units];
  static char tls_cer_utf8[tls_name_units];
  static char tls_key_utf8[tls_name_units];
};

// An operation's hold on the transport's socket: the socket it read at its start stays open
// (close() shuts it down, which ends the calls on it) until the hold ends, so that a late step
// never reaches the next connection's socket, which may have been given the same number. While
// a hold lasts, `so` is this socket or already the invalid one, never a newer connection's.
struct q_tls_t::socket_use {
  q_tls_t& t;
  platform::socket_t so;
  explicit socket_use(q_tls_t& tls) : t(tls) {
    t.so_users.fetch_add(1);
    so = t.so.load();
  }
  ~socket_use() { t.so_users.fetch_sub(1); }
  socket_use(const socket_use&) = delete;
  socket_use& operator=(const socket_use&) = delete;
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
