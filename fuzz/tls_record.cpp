// fuzz/tls_record.cpp -- the transport's TLS path: handshake, recv and send, on memory.
//
// The transport's socket calls are replaced by two byte queues; an OpenSSL client on memory BIOs
// stands at their other end, so every input begins with a real handshake against the server
// context's own settings and a fixed test key. The fuzzer's bytes choose the client's protocol
// version, the handshake's staging size and how many bytes each socket call moves, and then a
// sequence of steps: the client sends data, a key update or its close_notify; raw bytes, or a
// record header with a raw body, reach the server as if from the client; the server receives
// into a buffer of the size asked for, or sends; a socket call fails (a receive once: interrupted,
// reset, aborted; a send once when out of buffer space, else for good). Every buffer the transport is given is an allocation of exactly its
// size, so a read or write past it traps.
//
// Checked: the handshake completes when nothing interfered; a receive never reports more than
// it was asked for, and while only the client's own records arrived it gives exactly the bytes
// the client sent, in order, and ends (with 0 after its close_notify) only once none is left;
// a send reports all or a failure, and what the client then reads is exactly what was sent;
// nothing is leaked (every SSL object and buffer freed once the connection is closed; the leak
// check runs at the end of the run: fuzz/tls_record.flags).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/test_key.h"
#include "platform/errors.h"
#include "transport/q_tls.h"
#include "transport/socket_calls.h"

namespace {


// A descriptor number no file has: the transport only hands it to the replaced calls.
constexpr platform::socket_t fake_socket = 0x7FFF0000;

SSL_CTX* client_ctx = nullptr;

// The wire: what the client sent that the server has not read, and the other way round.
std::string to_server;
std::string to_client;
size_t most_per_call = 0;  // bytes one socket call moves at most
uint32_t last_error = 0;
uint32_t fail_next_recv = 0;  // a code the next receive fails with, once
uint32_t fail_next_send = 0;
bool handshaking = false;

struct client {
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // ciphertext from the server
  BIO* out = nullptr;  // ciphertext for the server
  bool broken = false;

  // What the server sent reaches the client's BIO; what the client wrote reaches the wire.
  void exchange() {
    if (!to_client.empty()) {
      BIO_write(in, to_client.data(), static_cast<int>(to_client.size()));
      to_client.clear();
    }
    char chunk[4096];
    for (int n; (n = BIO_read(out, chunk, sizeof chunk)) > 0;) to_server.append(chunk, static_cast<size_t>(n));
  }
  void step_handshake() {
    exchange();
    int r = SSL_do_handshake(ssl);
    if (r <= 0 && SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) broken = true;
    exchange();
  }
};
client peer;

int32_t fake_recv(platform::socket_t, void* buffer, int32_t length, int32_t) {
  if (fail_next_recv) {
    last_error = fail_next_recv;
    fail_next_recv = 0;
    return -1;
  }
  // The client answers a flight when the server waits for its next one.
  if (to_server.empty() && handshaking && !peer.broken) peer.step_handshake();
  if (to_server.empty()) return 0;  // the client has nothing more: as a close
  size_t n = std::min({static_cast<size_t>(length), most_per_call, to_server.size()});
  std::memcpy(buffer, to_server.data(), n);
  to_server.erase(0, n);
  return static_cast<int32_t>(n);
}

int32_t fake_send(platform::socket_t, const void* data, int32_t length, int32_t) {
  if (fail_next_send) {
    last_error = fail_next_send;
    // Out of buffer space passes; any other failure leaves the socket broken, as a reset does.
    if (fail_next_send == platform::wsa_enobufs) fail_next_send = 0;
    return -1;
  }
  size_t n = std::min(static_cast<size_t>(length), most_per_call);
  to_client.append(static_cast<const char*>(data), n);
  return static_cast<int32_t>(n);
}

int32_t fake_writable(platform::socket_t) { return 1; }
uint32_t fake_last_error() { return last_error; }
void fake_set_last_error(uint32_t code) { last_error = code; }

// A buffer of exactly `size` bytes.
std::unique_ptr<uint8_t[]> exact(size_t size) { return std::unique_ptr<uint8_t[]>(new uint8_t[size]); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  tls_context_create();
  fuzz::use_test_key(server_ctx);
  // Every input makes a full handshake: sessions kept for resumption would only pile up.
  SSL_CTX_set_session_cache_mode(server_ctx, SSL_SESS_CACHE_OFF);
  tls_available = true;
  client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
  tls_socket_calls = {fake_recv, fake_send, fake_writable, fake_last_error, fake_set_last_error, fake_writable};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  const uint8_t setup = in.byte();
  const uint32_t stage = 1 + 64u * in.byte();  // the handshake's staging buffer
  const uint8_t per_call = in.byte();
  most_per_call = per_call == 0 ? SIZE_MAX : per_call;
  to_server.clear();
  to_client.clear();
  fail_next_recv = fail_next_send = 0;
  last_error = 0;

  peer = client{};
  peer.ssl = SSL_new(client_ctx);
  peer.in = BIO_new(BIO_s_mem());
  peer.out = BIO_new(BIO_s_mem());
  SSL_set_bio(peer.ssl, peer.in, peer.out);
  const bool tls13 = !(setup & 1);
  SSL_set_max_proto_version(peer.ssl, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  if (!tls13 && (setup & 2)) SSL_set_cipher_list(peer.ssl, "ECDHE-ECDSA-AES256-GCM-SHA384");
  SSL_set_connect_state(peer.ssl);

  auto tls = std::make_unique<q_tls_t>();
  tls->lock.create(true);
  tls->so = fake_socket;
  auto staging = exact(stage);
  tls->p_recv = staging.get();
  tls->p_recv_size = stage;

  Q_FUZZ_CHECK(tls->attach(server_ctx) == 0, "attach");
  handshaking = true;
  const int32_t shaken = tls->handshake();
  handshaking = false;
  Q_FUZZ_CHECK(shaken == 0, "the handshake failed: TLS error %d", tls->err_tls.load());
  peer.step_handshake();  // the client takes the server's last flight
  if (shaken == 0) Q_FUZZ_CHECK(!peer.broken && SSL_is_init_finished(peer.ssl), "the client did not finish");

  // The client's bytes not yet received by the server; known while only its own records came.
  std::string expected;
  bool clean = shaken == 0;
  bool closed_by_client = false;
  bool ended = shaken != 0;  // a receive or send of the server has failed or seen the end
  while (in.size > 0 && !ended) {
    const uint8_t op = in.byte();
    const uint8_t arg = in.byte();
    switch (op % 8) {
      case 0: {  // the client sends data
        size_t n = std::min<size_t>(1 + arg * 4u, in.size);
        if (n == 0 || closed_by_client) break;
        if (SSL_write(peer.ssl, in.data, static_cast<int>(n)) == static_cast<int>(n)) {
          expected.append(reinterpret_cast<const char*>(in.data), n);
        } else {
          clean = false;
        }
        in.data += n;
        in.size -= n;
        peer.exchange();
        break;
      }
      case 1: {  // raw bytes, or a record header and raw bytes, as if from the client
        size_t n = std::min<size_t>(arg, in.size);
        if (op & 0x80) {
          const uint8_t header[] = {in.byte(), 0x03, 0x03, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
          to_server.append(reinterpret_cast<const char*>(header), sizeof header);
          n = std::min(n, in.size);
        }
        to_server.append(reinterpret_cast<const char*>(in.data), n);
        in.data += n;
        in.size -= n;
        clean = false;
        break;
      }
      case 2: {  // the server receives
        const size_t ask = 1 + arg;
        auto buffer = exact(ask);
        const bool knows = clean;
        int32_t r = tls->recv(buffer.get(), static_cast<int32_t>(ask));
        Q_FUZZ_CHECK(r <= static_cast<int32_t>(ask), "received %d into %zu bytes", r, ask);
        if (r > 0) {
          if (knows) {
            Q_FUZZ_CHECK(static_cast<size_t>(r) <= expected.size() &&
                             std::memcmp(buffer.get(), expected.data(), static_cast<size_t>(r)) == 0,
                         "received %d bytes that the client did not send next", r);
            expected.erase(0, static_cast<size_t>(r));
          }
        } else {
          // A clean stream ends only when the client has nothing more for the server: after
          // its close_notify (0), or when no further bytes come (a close of the socket).
          if (knows) {
            Q_FUZZ_CHECK(expected.empty(), "the receive ended with %d and %zu bytes unread", r, expected.size());
            if (closed_by_client) Q_FUZZ_CHECK(r == 0, "close_notify received as %d", r);
          }
          ended = true;
        }
        break;
      }
      case 3: {  // the server sends
        size_t n = (1 + arg) * ((op & 0x80) ? 1024u : 1u);
        std::unique_ptr<uint8_t[]> message = exact(n);
        for (size_t i = 0; i < n; ++i) message[i] = static_cast<uint8_t>(i * 7 + arg);
        const bool injected = fail_next_send != 0;
        int32_t r = tls->send(message.get(), static_cast<int32_t>(n));
        Q_FUZZ_CHECK(r == static_cast<int32_t>(n) || r <= 0, "sent %d of %zu", r, n);
        if (r <= 0) {
          Q_FUZZ_CHECK(injected || !clean, "a send failed with %d on a clean connection", r);
          ended = true;
          break;
        }
        peer.exchange();
        std::string got;
        auto chunk = exact(16384);
        int k = 0;
        while (got.size() < n && (k = SSL_read(peer.ssl, chunk.get(), 16384)) > 0)
          got.append(reinterpret_cast<char*>(chunk.get()), static_cast<size_t>(k));
        const int why = got.size() < n ? SSL_get_error(peer.ssl, k) : 0;
        const unsigned long detail = got.size() < n ? ERR_peek_error() : 0;
        peer.exchange();
        if (clean && !injected)
          Q_FUZZ_CHECK(got.size() == n && std::memcmp(got.data(), message.get(), n) == 0,
                       "the client read %zu bytes of the %zu sent (SSL error %d: %s)", got.size(), n, why,
                       ERR_reason_error_string(detail) ? ERR_reason_error_string(detail) : "-");
        break;
      }
      case 4:  // the client updates its keys, and may ask the server to update its own
        if (tls13 && !closed_by_client && SSL_key_update(peer.ssl, arg & 1 ? SSL_KEY_UPDATE_REQUESTED
                                                                            : SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
          if (SSL_do_handshake(peer.ssl) != 1) clean = false;
          peer.exchange();
        }
        break;
      case 5:  // the client closes with close_notify
        if (!closed_by_client) {
          (void)SSL_shutdown(peer.ssl);
          peer.exchange();
          closed_by_client = true;
        }
        break;
      case 6: {  // a socket call fails once
        static constexpr uint32_t codes[] = {platform::wsa_eintr, platform::wsa_enobufs, 10054, 10053};
        uint32_t code = codes[(arg >> 1) % 4];
        if (arg & 1) {
          if (fail_next_send == 0 || fail_next_send == platform::wsa_enobufs) fail_next_send = code;  // broken stays broken
        } else {
          fail_next_recv = code;
          if (code != platform::wsa_eintr) clean = false;
        }
        break;
      }
      default:  // the number of bytes one socket call moves
        most_per_call = arg == 0 ? SIZE_MAX : arg;
        break;
    }
  }

  tls->so = platform::invalid_socket;  // nothing real to shut down
  tls->close();
  Q_FUZZ_CHECK(tls->ssl.load() == nullptr && tls->retired.load() == nullptr && tls->refs.load() == 0,
               "the SSL object outlives the close (refs %d)", tls->refs.load());
  tls->destroy();
  SSL_free(peer.ssl);
  ERR_clear_error();
  return 0;
}
