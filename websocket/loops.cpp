// websocket/loops.cpp -- the receive loop of the reader thread and the writer's acknowledgements.
#include "websocket/loops.h"

#include <cstring>
#include <mutex>

#include "console/log.h"
#include "input/exec_msg.h"
#include "platform/desktop.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "websocket/backlog.h"
#include "websocket/q_task.h"

const char msg_empy_line[5] = "OK\r\n";

namespace {

constexpr int32_t msg_empy_line_length = sizeof(msg_empy_line) - 1;  // sent without its NUL
constexpr int32_t version_rfc6455 = 13;
constexpr int32_t rfc6455_smallest_header = 2;
// While more of a client's input already waits, the "OK" of a read's messages waits for the
// next read's, up to this many reads: one acknowledgement then covers them all. A client
// sending back to back otherwise gets one per read of one or two messages, and each loopback
// send costs the reader about as much as the messages' own work. A read that would wait never
// holds one back, so a client waiting for its "OK" gets it at once.
constexpr int32_t reads_per_ok = 8;
// Such a reader, ahead of the client it reads, sleeps this long before its next read: more of
// the client's messages gather for it, so that it makes fewer reads and fewer acknowledgements
// for them and takes less processor time. No read that would wait is ever delayed. On loopback
// the client gains too: while the reader lags, its sends queue behind the window and go out
// together instead of each one crossing the stack on its own (25 to 400 us tried; 200 best). An
// "OK" comes at most some 8 x 200 us late to a client that streams; one that waits for its "OK"
// never meets the pause.
constexpr uint32_t gather_pause_us = 200;
// The reader's pause while it waits for the writer to send what it owes before a close.
constexpr uint32_t close_wait_pause_us = 100;

// Receive failures that end a connection silently: the peer aborted or reset it.
constexpr uint32_t silent_recv_codes[] = {platform::wsa_econnaborted, platform::wsa_econnreset};
// Send failures that end the acknowledgements silently: the connection is gone or going.
constexpr uint32_t silent_send_codes[] = {9, 32, platform::wsa_eintr, platform::wsa_enotsock,
                                          platform::wsa_econnreset, platform::wsa_enotconn};

template <size_t n>
bool listed(const uint32_t (&codes)[n], uint32_t code) {
  for (uint32_t c : codes)
    if (c == code) return true;
  return false;
}

// The Windows Sockets error of the thread, else the transport's record of it.
uint32_t socket_error(const std::atomic<uint32_t>& recorded) {
  uint32_t code = platform::net_last_error();
  return code != 0 ? code : recorded.load();
}

// Whether the decoder's result r for a message at `out` fits the bytes in hand [s, s + b).
// RFC 6455: at least the smallest header precedes the payload (a signed comparison, made for
// every result). hybi-00: the result counts the terminator's place, so the frame ends at out + r,
// which must not pass the end of the bytes in hand; results <= 0 carry no message to bound.
bool fits_in_hand(int32_t version, const uint8_t* s, int32_t b, const uint8_t* out, int32_t r) {
  if (version >= version_rfc6455) return !(r + rfc6455_smallest_header > b);
  if (r <= 0) return true;
  return out >= s && out + r <= s + b;
}

// Counts the batch carried out since the last count and wakes the writer for it.
void count_batch(Q_TASK* task) {
  task->ws.batches.fetch_add(1);
  task->ws.handoffs.fetch_add(1);
  task->event_w.signal();
}

// Remembers a ping's payload for the writer's pong, after the batches counted so far. A slot
// without a writer answers at once.
void owe_pong(Q_TASK* task, const uint8_t* payload, int32_t length) {
  Q_WS& ws = task->ws;
  if (!task->write) {
    (void)ws.send_frame(opcode_pong, payload, length, ws.serial.load());
    return;
  }
  {
    std::lock_guard<std::mutex> hold(ws.pong_lock);
    std::memcpy(ws.pong.payload, payload, static_cast<size_t>(length));
    ws.pong.length = length;
    ws.pong.after = ws.batches.load();
    ws.pong.serial = ws.serial.load();
    ws.pong.owed = 1;
  }
  ws.handoffs.fetch_add(1);
  task->event_w.signal();
}

void forget_pong(Q_WS& ws) {
  std::lock_guard<std::mutex> hold(ws.pong_lock);
  ws.pong.owed = 0;
}

// Sends what the connection in place is owed, in the order it was earned: one "OK\r\n" for
// the batches counted and not yet acknowledged (several share one), and the pong of a ping
// after the acknowledgement of the batches before it. `served` is the serial of the connection
// acknowledged so far and `acked` its batches acknowledged; a newer connection starts at none,
// so nothing goes to a client before it has sent something. 0 when nothing more is owed, -1
// when a send failed or was refused.
int32_t send_owed(Q_TASK* task, uint32_t* served, uint32_t* acked) {
  Q_WS& ws = task->ws;
  for (;;) {
    const uint32_t serial = ws.serial.load();
    if (serial != *served) {
      *served = serial;
      *acked = 0;
    }
    const uint32_t batches = ws.batches.load();
    bool pong_owed = false;
    uint32_t pong_after = 0;
    Q_WS::owed_pong pong;
    {
      std::lock_guard<std::mutex> hold(ws.pong_lock);
      if (ws.pong.owed && ws.pong.serial == serial) {
        pong_owed = true;
        pong_after = ws.pong.after;
        if (*acked >= pong_after) {
          pong = ws.pong;
          ws.pong.owed = 0;
        }
      }
    }
    // The counts read must be the connection's whose serial was read.
    if (ws.serial.load() != serial) continue;
    int32_t r;
    if (pong_owed && *acked < pong_after) {
      r = ws.send_frame(0, msg_empy_line, msg_empy_line_length, serial);
      *acked = pong_after;
    } else if (pong_owed) {
      r = ws.send_frame(opcode_pong, pong.payload, pong.length, serial);
    } else if (batches > *acked) {
      r = ws.send_frame(0, msg_empy_line, msg_empy_line_length, serial);
      *acked = batches;
    } else {
      return 0;
    }
    if (r == -1) return -1;
  }
}

// The acknowledgement loop: sends what is owed, then waits for the reader's next signal. It
// ends when a send fails, or when the reader closes the event on its way out. `served`
// receives the serial of the connection it last served.
int32_t acknowledge(Q_TASK* task, uint32_t* served) {
  Q_WS& ws = task->ws;
  *served = ws.serial.load();
  uint32_t acked = 0;
  for (;;) {
    const uint32_t handed = ws.handoffs.load();
    if (send_owed(task, served, &acked) != 0) break;
    ws.handoffs_done.store(handed);
    if (!task->event_w.valid.load()) return 0;
    uint32_t waited = task->event_w.wait(platform::wait_infinite);
    if (waited != 0 || !task->event_w.valid.load()) return 0;
  }

  // A send that failed on a connection the reader is ending belongs to that end, not a fault.
  if (!ws.open.load()) return 0;
  uint32_t code = socket_error(ws.tls.err_send);
  if (listed(silent_send_codes, code)) return 0;
  if (code == 0) {
    int32_t tls_error = ws.tls.err_tls.load();
    if (tls_error != 0) log_out("\n!! send(%u)  TLS error %i\n", task->index, tls_error);
    return 0;
  }
  return static_cast<int32_t>(
      report_error(code, "ws.send_msg(msg_empy_line, sizeof(msg_empy_line) - 1)"));
}

// The acknowledgement of a batch, sent by the reader itself when the writer owes nothing, no
// send is under way and the socket takes it at once: handing it over would wake the writer on
// another processor, which costs about as much as a bare round trip. The writer keeps every
// send that would wait (a client slow to read), so that the reader is never held up by one.
// True when it went out. A slot without a writer sends none, as before. The thread's socket
// error is left as it was: a refused attempt is no failure of the reader's.
bool acknowledge_at_once(Q_TASK* task) {
  Q_WS& ws = task->ws;
  if (!task->write || ws.handoffs_done.load() != ws.handoffs.load()) return false;
  const uint32_t error = platform::net_last_error();
  bool sent = ws.send_msg_now(msg_empy_line, msg_empy_line_length) > 0;
  platform::net_set_last_error(error);
  return sent;
}

// The "^" of a read's further frames are held by the log and written in one piece before the
// reader waits for its next read or ends.
struct carets {
  ~carets() { log_flush_held(); }
};

// No client to acknowledge: not connected, or connected but without a socket yet.
bool no_client(Q_TASK* task) {
  return !task->connected.load() || task->ws.tls.so.load() == platform::invalid_socket;
}

// Before the server's close frame: the batch carried out is acknowledged, and whatever the
// writer still owes (acknowledgements, a pong) has gone out, so that the close comes last. The
// writer owes nothing once it has caught up with the hand-offs, or once its loop for the
// connection has ended (it clears `connected` then) or the slot is stopping.
void settle_before_close(Q_TASK* task, bool* carried) {
  if (*carried && !acknowledge_at_once(task)) count_batch(task);
  *carried = false;
  if (!task->write) return;
  Q_WS& ws = task->ws;
  while (ws.handoffs_done.load() != ws.handoffs.load() && task->connected.load() &&
         task->running.load() && task->event_w.valid.load())
    platform::thread_pause(close_wait_pause_us);
}

// The end of a connection whose input has waited without a pause past the bound: the rest of
// what its client sent is not carried out, and the socket is shut down, which also ends a send
// of the writer's that waits for the client. Said once, for the connection.
void close_flooded(Q_TASK* task, int64_t age_ms) {
  log_flush_held();
  log_out("\n:: server_%02u: its commands have waited %lld s without a pause: the connection is closed and the rest "
          "of them dropped\n",
          task->index, static_cast<long long>(age_ms / 1000));
  // The writer's failing send belongs to this end, not a fault to report.
  task->ws.open = 0;
  q_tls_t::socket_use hold(task->ws.tls);
  if (hold.so != platform::invalid_socket) (void)platform::net_shutdown(hold.so, platform::sd_both);
}

// The receive loop's work; recv_loop adds the resets of the batch count and the owed pong on
// every way out.
//
// The region holds, from its start: the fragments of a message gathered so far (`gathered`
// bytes, while `gathering`), then the frames not yet decoded, the last of them perhaps
// unfinished. Each fragment's payload moves down to the end of the gathered ones; it never
// moves up, so the frames after it stay where the decoder left them.
int32_t receive(Q_TASK* task) {
  Q_WS& ws = task->ws;
  q_tls_t& tls = ws.tls;
  uint8_t* const ram = task->ram;
  // The region's last byte is never read into: the decoder writes a NUL behind each payload.
  const int32_t capacity = static_cast<int32_t>(task->ram_size) - 1;
  int32_t gathered = 0;
  bool gathering = false;
  int32_t kept = 0;  // bytes of an unfinished frame at ram + gathered
  int32_t n;
  // A message carried out whose batch is not counted yet: the batch ends with the last frame in
  // hand, or before a ping.
  bool carried = false;
  int32_t reads_held = 0;  // reads whose messages wait for the next read's "OK"
  // Whether the last read ended with more of the client's input waiting, and since when reads
  // have ended so.
  bool behind = false;
  backlog queue;
  carets pending;
  // Every close the server sends comes after what the messages before it are owed.
  auto close_for = [&](uint16_t code) {
    log_flush_held();
    settle_before_close(task, &carried);
    ws.close_with(code);
  };
  // The "OK" of the messages carried out since the last one, and the count of held reads anew.
  auto acknowledge_carried = [&]() {
    if (!acknowledge_at_once(task)) count_batch(task);
    carried = false;
    reads_held = 0;
  };

  for (;;) {
    uint8_t* const base = ram + gathered;
    n = tls.recv(base + kept, capacity - gathered - kept);
    if (n <= 0) break;
    // A client that writes faster than its commands are carried out has nothing more carried out
    // once they have waited too long: what it wrote may be queued in its own kernel, to come long
    // after it has stopped or gone.
    // The clock is read only while behind: a read that finds the client caught up ends any backlog.
    const int64_t now = behind ? backlog_clock_ms() : 0;
    queue.look(behind, now);
    if (queue.too_long(now)) {
      close_flooded(task, queue.age_ms(now));
      return 0;
    }
    behind = false;
    // The synthetic input of this read's messages leaves in one write, before their "OK".
    platform::input_batch batch;
    int32_t in_hand = kept + n;  // msg_size_read
    uint8_t* start = base;
    uint8_t* out = nullptr;
    int32_t r = ws.decrypt(start, in_hand, &out);
    for (;;) {
      if (ws.incomplete) {
        batch.send();
        log_flush_held();
        // Only the unfinished frame is kept, moved down behind the gathered fragments.
        uint8_t* const keep_at = ram + gathered;
        if (start > keep_at && in_hand > 0) std::memmove(keep_at, start, static_cast<size_t>(in_hand));
        kept = in_hand;
        // A frame that cannot fit beside the gathered fragments can never complete there.
        const int32_t room = capacity - gathered;
        if (ws.frame_size > static_cast<uint64_t>(room) || kept >= room) {
          close_for(close_too_big);
          return 0;
        }
        behind = tls.input_waiting();
        // A read that ends inside a frame holds its messages' "OK" as any other does, for at most
        // reads_per_ok reads: a client whose reads keep ending so still gets its acknowledgements.
        if (carried && ++reads_held >= reads_per_ok) acknowledge_carried();
        break;
      }
      int32_t v = ws.version.load();
      if (!fits_in_hand(v, start, in_hand, out, r)) {
        log_out("ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                static_cast<unsigned long long>(static_cast<int64_t>(r)),
                static_cast<unsigned long long>(static_cast<int64_t>(in_hand)));
        return 0;
      }
      if (r < 0) {
        // The input of the messages before the close leaves ahead of their "OK".
        batch.send();
        // A close frame is answered with the status it earned; any other end is the peer's
        // protocol error. hybi-00 ends without a frame.
        if (r != decrypt_closed) {
          close_for(close_protocol_error);
        } else if (ws.close_owed != 0) {
          const uint16_t code = ws.close_owed;
          ws.close_owed = 0;
          close_for(code);
        } else {
          ws.version = 0;
        }
        return 0;
      }
      const bool rfc6455 = v >= version_rfc6455;
      if (rfc6455 && ws.frame_opcode == opcode_ping) {
        // The batch before the ping is acknowledged before its pong; a ping between the
        // fragments of a message is answered at once all the same.
        batch.send();
        if (carried) count_batch(task);
        carried = false;
        owe_pong(task, out, r);
      } else if (rfc6455 && ws.frame_opcode == opcode_pong) {
        // Nothing to answer.
      } else if (gathering || !ws.frame_final) {
        // A fragment: its payload joins the message, which is carried out with its last one.
        gathering = true;
        std::memmove(ram + gathered, out, static_cast<size_t>(r));
        gathered += r;
        if (ws.frame_final) {
          // The gathered message ends below the last fragment's header: its NUL overwrites
          // nothing still to be decoded.
          ram[gathered] = 0;
          (void)exec_msg(task, reinterpret_cast<char*>(ram), static_cast<uint32_t>(gathered));
          carried = true;
          gathering = false;
          gathered = 0;
        }
      } else {
        // A message, empty ones too. hybi-00 counts the terminator's place, now the payload's
        // NUL; the message is the payload.
        int32_t message_length = rfc6455 ? r : r - 1;
        (void)exec_msg(task, reinterpret_cast<char*>(out), static_cast<uint32_t>(message_length));
        carried = true;
      }
      if (ws.more) {
        log_hold("^");
        uint8_t* next = out + r;
        in_hand -= static_cast<int32_t>(next - start);
        start = next;
        out = nullptr;
        r = ws.decrypt(start, in_hand, &out);
        continue;
      }
      log_flush_held();
      kept = 0;
      batch.send();
      if (!carried) break;
      behind = tls.input_waiting();
      if (ws.version.load() >= version_rfc6455 && reads_held + 1 < reads_per_ok && behind) {
        ++reads_held;
        platform::thread_pause(gather_pause_us);
        break;
      }
      acknowledge_carried();
      break;
    }
  }

  // What waited showed a close or a failure instead of more messages: theirs go out first.
  if (carried && !acknowledge_at_once(task)) count_batch(task);
  uint32_t code = socket_error(tls.err_recv);
  if (n == 0) return 0;
  if (!task->running.load()) return 0;
  if (listed(silent_recv_codes, code)) return 0;
  if (code == 0) {
    int32_t tls_error = tls.err_tls.load();
    if (tls_error != 0) log_out("\n!! recv(%u)  TLS error %i\n", task->index, tls_error);
    return 0;
  }
  log_out("\n!! recv(%u)\n", task->index);
  report_error(code, "");
  return static_cast<int32_t>(code);
}

}  // namespace

bool peer_left(uint32_t code) { return listed(silent_recv_codes, code); }

int32_t recv_loop(Q_TASK* task) {
  task->ws.batches = 0;
  forget_pong(task->ws);
  int32_t result = receive(task);
  task->ws.batches = 0;
  forget_pong(task->ws);
  return result;
}

int32_t write_loop(Q_TASK* task) {
  uint32_t served = 0;
  return acknowledge(task, &served);
}

uint32_t bootstrap_w(void* parameter) {
  auto* task = static_cast<Q_TASK*>(parameter);
  Q_WS& ws = task->ws;

  // The server always listens, so the writer enters its connection loop at once.
  while (task->running.load()) {
    bool leave = false;
    while (no_client(task)) {
      if (!task->event_w.valid.load()) {
        leave = true;
        break;
      }
      uint32_t waited = task->event_w.wait(platform::wait_infinite);
      if (!task->event_w.valid.load() || waited != 0 || !task->running.load()) {
        leave = true;
        break;
      }
    }
    if (leave) break;

    // The upgrade's signal and the first batch's can merge into the one wake-up that brought
    // the writer here: the loop sends what is owed before it waits.
    uint32_t served = 0;
    (void)acknowledge(task, &served);
    // Cleared only while no newer connection is in place: a client accepted since the loop last
    // served one keeps its flag and gets its acknowledgements. The second look closes the
    // window in which the accept loop counts a connection between the first look and the clear.
    if (ws.serial.load() == served) {
      task->connected = 0;
      if (ws.serial.load() != served) task->connected = 1;
    }
    if (stopping.load() || !task->running.load()) break;
  }

  task->running = 0;
  task->event_r.close();  // a reader still waiting for its start wakes and leaves
  ws.tls.close();
  task->thread_w.close();
  return 0;
}
