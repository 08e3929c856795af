// transport/q_tls.cpp -- q_tls_t: plain socket calls, or TLS through an SSL object over two memory BIOs.
#include "transport/q_tls.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "console/log.h"
#include "transport/socket_calls.h"

q_socket_calls tls_socket_calls = {
    platform::net_recv,         platform::net_send,          platform::net_select_writable,
    platform::net_last_error,   platform::net_set_last_error, platform::net_select_writable_now,
};

namespace {

using platform::socket_t;

// One receive under the retry rule: an interrupted call is made again.
// A result of 0 is the peer's orderly close, which is no socket error: err_recv and the thread's
// last error are cleared, so that a code left by an earlier call (a failed shutdown in the last
// connection's close, say) is not reported as the reason a TLS read ended.
int32_t recv_retrying(q_tls_t& t, socket_t so, void* buffer, int32_t size) {
  const q_socket_calls& net = tls_socket_calls;
  for (;;) {
    int32_t n = net.recv(so, buffer, size, 0);
    if (n > 0) return n;
    if (n == 0) {
      t.err_recv.store(0);
      net.set_last_error(0);
      return 0;
    }
    uint32_t e = net.last_error();
    t.err_recv.store(e);
    if (e != platform::wsa_eintr) return n;
    net.set_last_error(0);
  }
}

// One send under the retry rule: on exhausted buffer space it waits until the socket is
// writable (or has an exception) and sends again. The last send's result.
int32_t send_retrying(q_tls_t& t, socket_t so, const void* data, int32_t length) {
  const q_socket_calls& net = tls_socket_calls;
  for (;;) {
    int32_t n = net.send(so, data, length, 0);
    if (n > 0) return n;
    uint32_t e = net.last_error();
    t.err_send.store(e);
    if (n == 0 || e != platform::wsa_enobufs) return n;
    if (net.select_writable(so) <= 0) return n;
    net.set_last_error(0);
  }
}

// Sends all of `length` bytes: 1 when all went out, or the failing send's result (<= 0).
// Ciphertext must reach the peer whole: a short send is followed by the rest.
int32_t send_whole(q_tls_t& t, socket_t so, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    size_t piece = std::min<size_t>(length - done, INT32_MAX);
    int32_t s = send_retrying(t, so, data + done, static_cast<int32_t>(piece));
    if (s <= 0) return s;
    done += static_cast<size_t>(s);
  }
  return 1;
}

// SSL_get_error reads the thread's OpenSSL error queue: an entry left from an earlier failure
// would turn the next SSL_ERROR_WANT_READ into SSL_ERROR_SSL. Looking is cheaper than clearing.
void clear_stale_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

void acquire(q_tls_t& t) { (void)t.lock.wait(platform::wait_infinite); }
void release(q_tls_t& t) { t.lock.signal(); }

// Adds a reference; false (nothing held) when the SSL object is released or being released.
bool take_reference(q_tls_t& t) {
  if (t.refs.fetch_add(1) <= 0) {
    t.refs.fetch_sub(1);
    return false;
  }
  return true;
}

// Drops a reference. The last one shuts the detached SSL object down and frees it (with its
// BIOs), on whichever thread that is. The thread's OpenSSL error queue is left empty, since a
// stale entry would turn the next connection's SSL_ERROR_WANT_READ into SSL_ERROR_SSL.
void drop_reference(q_tls_t& t) {
  if (t.refs.fetch_sub(1) != 1) return;
  // Cleared only once the object is gone: attach waits for that before it attaches the next.
  SSL* s = t.retired.load();
  if (!s) return;
  (void)SSL_shutdown(s);
  SSL_free(s);
  ERR_clear_error();
  t.retired.store(nullptr);
}

// The SSL error code of `result`, or -1 when the SSL object has been detached meanwhile.
int32_t tls_error(q_tls_t& t, SSL* s, int result) {
  if (!t.ssl.load()) return -1;
  return SSL_get_error(s, result);
}

// The records already in hand after the first one, decrypted behind it: a client sends each
// message as a record of its own and one socket read brings several, which then make one batch
// for the receive loop (one acknowledgement, one wake-up of the writer), as over plain TCP. No
// socket call: only what the SSL object and the read BIO hold. Called with `lock` held; the
// bytes added. A failure other than needing more ciphertext is kept for the next tls.recv, which
// reports it once the data before it has been delivered.
int32_t read_decrypted(q_tls_t& t, SSL* s, BIO* r, uint8_t* at, int32_t room) {
  int32_t added = 0;
  while (room > 0 && (SSL_pending(s) > 0 || BIO_ctrl_pending(r) > 0)) {
    int n = SSL_read(s, at, room);
    if (n <= 0) {
      int32_t e = SSL_get_error(s, n);
      if (e != SSL_ERROR_WANT_READ) {
        t.held_result = n;
        t.held_error = e;
      }
      break;
    }
    at += n;
    room -= n;
    added += n;
  }
  return added;
}

constexpr int32_t flush_ok = 1;
constexpr int32_t flush_no_buffer = 2;

// Sends every byte queued in the write BIO, oldest first. Called and returns with `lock` held
// and with `send_gate` held. The queued bytes are taken out of the BIO under the lock (the
// spare buffer takes their place) and sent with the lock released, so that the reader's SSL_read
// can queue output of its own meanwhile; that output is sent by the next round of the loop.
// flush_ok, flush_no_buffer when the BIO's buffer cannot be reached, or the failed send's
// result (<= 0).
int32_t flush_queued(q_tls_t& t, socket_t so, BIO* w) {
  for (;;) {
    BUF_MEM* queued = nullptr;
    (void)BIO_get_mem_ptr(w, &queued);
    if (!queued) return flush_no_buffer;
    if (queued->length == 0) return flush_ok;
    if (!t.spare) t.spare = BUF_MEM_new();
    int32_t s;
    if (t.spare) {
      t.spare->length = 0;
      (void)BIO_set_close(w, BIO_NOCLOSE);
      (void)BIO_set_mem_buf(w, t.spare, BIO_CLOSE);
      t.spare = nullptr;
      release(t);
      s = send_whole(t, so, reinterpret_cast<const uint8_t*>(queued->data), queued->length);
      acquire(t);
      queued->length = 0;
      t.spare = queued;
    } else {
      // No second buffer could be had: send from the BIO's own with the lock held, then
      // re-arm the BIO on the same, now empty buffer.
      s = send_whole(t, so, reinterpret_cast<const uint8_t*>(queued->data), queued->length);
      queued->length = 0;
      (void)BIO_set_close(w, BIO_NOCLOSE);
      (void)BIO_set_mem_buf(w, queued, BIO_CLOSE);
    }
    if (s <= 0) return s;
  }
}

// Sends what SSL_read has queued of its own (an alert, the answer to a key update, the refusal
// of a renegotiation): until the writer's next message nobody else would, and the peer may be
// waiting for it. Called and returns with `lock` held; takes `send_gate` before the lock, as
// tls.send does. A failed send is left to the next socket call to find.
void flush_reader_output(q_tls_t& t, socket_t so, BIO* w) {
  if (!w || BIO_ctrl_pending(w) == 0) return;
  release(t);
  {
    std::lock_guard<std::mutex> gate(t.send_gate);
    acquire(t);
    if (t.ssl.load()) (void)flush_queued(t, so, w);
    release(t);
  }
  acquire(t);
}

// A failure of the TLS layer is no socket's: the thread's last socket code is cleared, so that
// a code left by an earlier call is not reported as its cause.
void clear_socket_error() { tls_socket_calls.set_last_error(0); }

// How long attach sleeps between looks at an operation of the previous connection that still
// holds a reference. Such an operation ends at its next step: its socket is closed.
constexpr auto attach_poll = std::chrono::milliseconds(1);

// How close() waits for an operation of the other thread to come back from the shut-down socket.
constexpr uint32_t close_spins = 1000;
constexpr auto close_poll = std::chrono::microseconds(100);

}  // namespace

int32_t q_tls_t::send_raw(const void* data, int32_t length) {
  socket_use use(*this);
  return send_retrying(*this, use.so, data, length);
}

int32_t q_tls_t::attach(SSL_CTX* ctx) {
  // A connection that was never closed gives up its owner's reference first.
  if (SSL* old = ssl.exchange(nullptr)) {
    bio_r.store(nullptr);
    bio_w.store(nullptr);
    retired.store(old);
    drop_reference(*this);
  }
  SSL* s = SSL_new(ctx);
  if (!s) return -1;
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  if (!r || !w) {
    if (r) BIO_free(r);
    if (w) BIO_free(w);
    SSL_free(s);
    ERR_clear_error();
    return -1;
  }
  SSL_set_bio(s, r, w);
  // The count lives in the transport: it restarts at 1 only when the previous SSL object is
  // freed and no operation holds a reference any more.
  for (;;) {
    int32_t zero = 0;
    if (!retired.load() && refs.compare_exchange_strong(zero, 1)) break;
    std::this_thread::sleep_for(attach_poll);
  }
  held_result = 0;
  held_error = 0;
  bio_r.store(r);
  bio_w.store(w);
  ssl.store(s);
  err_recv.store(0);
  err_send.store(0);
  err_tls.store(0);
  return 0;
}

int32_t q_tls_t::handshake() {
  err_tls.store(-1);
  socket_use use(*this);
  if (!ssl.load() || !take_reference(*this)) return -1;
  SSL* s = ssl.load();
  BIO* r = bio_r.load();
  BIO* w = bio_w.load();
  if (!s || !r || !w) {
    drop_reference(*this);
    return -1;
  }
  if (!p_recv || p_recv_size == 0) {
    log_out("p_recv or p_recv_size not set\n");
    drop_reference(*this);
    return -1;
  }
  const int32_t stage = static_cast<int32_t>(std::min<uint32_t>(p_recv_size, INT32_MAX));
  int accepted = -1;
  for (;;) {
    if (SSL_is_init_finished(s)) break;
    int32_t n = recv_retrying(*this, use.so, p_recv, stage);
    if (n <= 0) {
      err_tls.store(0);
      break;
    }
    if (!ssl.load()) {
      err_tls.store(-1);
      break;
    }
    clear_stale_errors();
    int k = BIO_write(r, p_recv, n);
    if (k <= 0) {
      err_tls.store(SSL_get_error(s, k));
      break;
    }
    err_tls.store(0);
    clear_stale_errors();
    accepted = SSL_accept(s);
    if (accepted <= 0) {
      int32_t e = tls_error(*this, s, accepted);
      err_tls.store(e);
    }
    // The whole flight goes out before the next one is awaited, in pieces of the stage size;
    // after a failure too, since it holds the alert that tells the client why.
    bool sent = true;
    for (;;) {
      int m = BIO_read(w, p_recv, stage);
      if (m <= 0) break;
      if (send_whole(*this, use.so, p_recv, static_cast<size_t>(m)) <= 0) {
        sent = false;
        break;
      }
    }
    if (!sent) {
      err_tls.store(-1);
      break;
    }
    if (err_tls.load() != SSL_ERROR_WANT_READ) break;
  }
  drop_reference(*this);
  if (accepted != 1) clear_socket_error();
  return accepted == 1 ? 0 : -1;
}

int32_t q_tls_t::recv(void* buffer, int32_t size) {
  socket_use use(*this);
  if (!ssl.load()) return recv_retrying(*this, use.so, buffer, size);
  if (!take_reference(*this)) {
    err_tls.store(-1);
    return -1;
  }
  SSL* s = ssl.load();
  BIO* r = bio_r.load();
  BIO* w = bio_w.load();
  acquire(*this);
  int32_t result = -1;
  if (!s || !r) {
    err_tls.store(-1);
  } else if (held_error != 0) {
    err_tls.store(held_error);
    result = held_result;
    held_error = 0;
  } else {
    for (;;) {
      if (!ssl.load()) {
        err_tls.store(-1);
        result = -1;
        break;
      }
      clear_stale_errors();
      int n = SSL_read(s, buffer, size);
      result = n;
      if (n > 0) {
        result = n + read_decrypted(*this, s, r, static_cast<uint8_t*>(buffer) + n, size - n);
        break;
      }
      int32_t e = SSL_get_error(s, n);
      err_tls.store(e);
      if (e != SSL_ERROR_WANT_READ) break;
      // More ciphertext is needed; the caller's buffer stages it. The writer may encrypt and
      // send meanwhile.
      flush_reader_output(*this, use.so, w);
      release(*this);
      int32_t m = recv_retrying(*this, use.so, buffer, size);
      if (m <= 0) {
        err_tls.store(0);
        drop_reference(*this);
        return m == 0 ? 0 : n;  // the peer's close is a close, whatever TLS was waiting for
      }
      acquire(*this);
      if (!ssl.load()) {
        err_tls.store(-1);
        result = -1;
        break;
      }
      int k = BIO_write(r, buffer, m);
      if (k <= 0) {
        err_tls.store(SSL_get_error(s, k));
        break;
      }
    }
  }
  flush_reader_output(*this, use.so, w);
  if (result <= 0 && err_tls.load() != 0) clear_socket_error();
  release(*this);
  drop_reference(*this);
  return result;
}

bool q_tls_t::input_waiting() {
  socket_use use(*this);
  return use.so != platform::invalid_socket && platform::net_input_waiting(use.so);
}

int32_t q_tls_t::send(const void* data, int32_t length) {
  socket_use use(*this);
  if (!ssl.load()) return send_retrying(*this, use.so, data, length);
  if (!take_reference(*this)) {
    err_tls.store(-1);
    return -1;
  }
  std::lock_guard<std::mutex> gate(send_gate);
  return send_encrypted(use.so, data, length);
}

int32_t q_tls_t::send_now(const void* data, int32_t length) {
  socket_use use(*this);
  const q_socket_calls& net = tls_socket_calls;
  if (!ssl.load()) {
    if (net.select_writable_now(use.so) <= 0) return 0;
    return send_retrying(*this, use.so, data, length);
  }
  if (!take_reference(*this)) return 0;
  // Another send under way may be waiting for the peer: its bytes go first, and it does not
  // wait for this one.
  std::unique_lock<std::mutex> gate(send_gate, std::try_to_lock);
  if (!gate.owns_lock() || net.select_writable_now(use.so) <= 0) {
    drop_reference(*this);
    return 0;
  }
  return send_encrypted(use.so, data, length);
}

int32_t q_tls_t::send_encrypted(platform::socket_t so, const void* data, int32_t length) {
  SSL* s = ssl.load();
  BIO* w = bio_w.load();
  acquire(*this);
  const uint8_t* cursor = static_cast<const uint8_t*>(data);
  int32_t remaining = length;
  int32_t result = -1;
  for (;;) {
    if (!s || !w || !ssl.load()) {
      err_tls.store(-1);
      result = -1;
      break;
    }
    clear_stale_errors();
    int written = SSL_write(s, cursor, std::min(remaining, tls_send_chunk));
    if (written <= 0) {
      err_tls.store(SSL_get_error(s, written));
      result = written;
      break;
    }
    cursor += written;
    remaining -= written;
    int32_t flushed = flush_queued(*this, so, w);
    if (flushed == flush_no_buffer) {
      err_tls.store(tls_error(*this, s, written));
      log_out("tls.send::tls_bio_get_mem_ptr  %i\n", err_tls.load());
      result = written;
      break;
    }
    if (flushed <= 0) {
      err_tls.store(0);
      result = flushed;
      break;
    }
    if (remaining <= 0) {
      result = length;
      break;
    }
  }
  if (result <= 0 && err_tls.load() != 0) clear_socket_error();
  release(*this);
  drop_reference(*this);
  return result;
}

int32_t q_tls_t::notify_close() {
  socket_use use(*this);
  if (!ssl.load() || !take_reference(*this)) return -1;
  SSL* s = ssl.load();
  BIO* w = bio_w.load();
  int32_t result = -1;
  {
    std::lock_guard<std::mutex> gate(send_gate);
    acquire(*this);
    if (s && w && ssl.load() && SSL_is_init_finished(s)) {
      clear_stale_errors();
      (void)SSL_shutdown(s);  // queues close_notify; the peer's answer is not awaited
      ERR_clear_error();
      result = flush_queued(*this, use.so, w) == flush_ok ? 0 : -1;
    }
    release(*this);
  }
  drop_reference(*this);
  return result;
}

void q_tls_t::close() {
  if (SSL* s = ssl.exchange(nullptr)) {
    bio_r.store(nullptr);
    bio_w.store(nullptr);
    retired.store(s);
    drop_reference(*this);
  }
  socket_t s = so.exchange(platform::invalid_socket);
  if (s != platform::invalid_socket) {
    (void)platform::net_shutdown(s, platform::sd_both);
    // An operation of the other thread still on the socket ends at once now that it is shut down.
    for (uint32_t spins = 0; so_users.load() != 0; ++spins) {
      if (spins < close_spins)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(close_poll);
    }
    (void)platform::net_close(s);
  }
}

void q_tls_t::destroy() {
  lock.close();
  close();
  std::lock_guard<std::mutex> gate(send_gate);
  BUF_MEM_free(spare);
  spare = nullptr;
}
