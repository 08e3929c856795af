// websocket/loops.cpp -- the receive loop of the reader thread and the writer's acknowledgements.
#include "websocket/loops.h"

#include <cstring>

#include "console/log.h"
#include "input/exec_msg.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "server/q_task.h"

const char msg_empy_line[5] = "OK\r\n";

namespace {

constexpr int32_t msg_empy_line_length = sizeof(msg_empy_line) - 1;  // sent without its NUL
constexpr int32_t fast_wait_budget = 500;
constexpr uint32_t fast_wait_ms = 4;
constexpr int32_t version_rfc6455 = 13;
constexpr int32_t rfc6455_smallest_header = 2;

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

// The acknowledgement loop. `served` receives the serial of the connection it last served: the
// one in place when it began, then the one in place before each send that went out. With
// `at_once` the first acknowledgement goes out without a wait.
int32_t acknowledge(Q_TASK* task, uint32_t* served, bool at_once) {
  Q_WS& ws = task->ws;
  *served = ws.serial.load();
  int32_t fast = 0;
  for (;;) {
    bool wait_now = !at_once;
    at_once = false;
    uint32_t timeout = platform::wait_infinite;
    if (fast > 0 && task->upgraded.load()) {
      --fast;
      timeout = fast_wait_ms;
    }
    if (wait_now && !task->event_w.valid.load()) {
      fast = fast_wait_budget;
      wait_now = false;
    }
    if (wait_now) {
      uint32_t waited = task->event_w.wait(timeout);
      if (!task->event_w.valid.load() || waited != 0) fast = fast_wait_budget;
    }
    uint32_t serial = ws.serial.load();
    if (ws.send_msg(msg_empy_line, msg_empy_line_length) == -1) break;
    *served = serial;
  }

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

// No client to acknowledge: not connected, or connected but without a socket yet.
bool no_client(Q_TASK* task) {
  return !task->connected.load() || task->ws.tls.so.load() == platform::invalid_socket;
}

// The receive loop's work; recv_loop adds the batch count's reset on every way out.
int32_t receive(Q_TASK* task) {
  Q_WS& ws = task->ws;
  q_tls_t& tls = ws.tls;
  uint8_t* const ram = task->ram;
  // The region's last byte is never read into: the decoder writes a NUL behind each payload.
  const int32_t capacity = static_cast<int32_t>(task->ram_size) - 1;
  int32_t kept = 0;
  int32_t n;

  for (;;) {
    n = tls.recv(ram + kept, capacity - kept);
    if (n <= 0) break;
    int32_t in_hand = kept + n;  // msg_size_read
    uint8_t* start = ram;
    uint8_t* out = nullptr;
    int32_t r = ws.decrypt(start, in_hand, &out);
    for (;;) {
      if (ws.incomplete) {
        // Only the unfinished frame is kept, moved to the region's start for the next read.
        if (start > ram && in_hand > 0) std::memmove(ram, start, static_cast<size_t>(in_hand));
        kept = in_hand;
        break;
      }
      int32_t v = ws.version.load();
      if (!fits_in_hand(v, start, in_hand, out, r)) {
        log_out("ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                static_cast<unsigned long long>(static_cast<int64_t>(r)),
                static_cast<unsigned long long>(static_cast<int64_t>(in_hand)));
        return 0;
      }
      if (r <= 0) return 0;
      // hybi-00 counts the terminator's place, now the payload's NUL; the message is the payload.
      int32_t message_length = v >= version_rfc6455 ? r : r - 1;
      (void)exec_msg(task, reinterpret_cast<char*>(out), static_cast<uint32_t>(message_length));
      if (ws.more) {
        log_out("^");
        uint8_t* next = out + r;
        in_hand -= static_cast<int32_t>(next - start);
        start = next;
        out = nullptr;
        r = ws.decrypt(start, in_hand, &out);
        continue;
      }
      ws.batches.fetch_add(1);
      task->event_w.signal();
      kept = 0;
      break;
    }
  }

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

int32_t recv_loop(Q_TASK* task) {
  task->ws.batches = 0;
  int32_t result = receive(task);
  task->ws.batches = 0;
  return result;
}

int32_t write_loop(Q_TASK* task) {
  uint32_t served = 0;
  return acknowledge(task, &served, false);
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
    // the writer here, which would leave that batch without its acknowledgement. A signal still
    // pending is taken first, so that a batch counted by then is acknowledged once, at once.
    (void)task->event_w.wait(0);
    bool batch_waiting = ws.batches.load() > 0;
    uint32_t served = 0;
    (void)acknowledge(task, &served, batch_waiting);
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
