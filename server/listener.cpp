// server/listener.cpp -- the network start, the listening socket, and every reader's accept loop.
#include <chrono>
#include <cstring>
#include <thread>

#include "console/console.h"
#include "console/log.h"
#include "input/exec_msg.h"
#include "platform/errors.h"
#include "server/page.h"
#include "server/page_link.h"
#include "server/page_serve.h"
#include "server/q_socket.h"
#include "server/upgrade_watch.h"
#include "transport/q_tls.h"
#include "websocket/handshake_key.h"
#include "websocket/handshake_origin.h"
#include "websocket/loops.h"

using namespace platform;

std::atomic<socket_t> so_listen{invalid_socket};
std::atomic<int32_t> active{0};
std::atomic<uint8_t> stopping{0};
uint16_t served_connections = 0;

namespace {

constexpr uint16_t wsa_version = 0x0202;

// Keep-alive of every accepted socket: 75 s idle, probes every 75 s, 8 unanswered probes.
constexpr int32_t keepalive_idle_s = 75;
constexpr int32_t keepalive_interval_s = 75;
constexpr int32_t keepalive_probes = 8;

// The keep-alive options in the order they are set, and how the log names one the system refuses.
struct keepalive_setting {
  sock_option option;
  int32_t value;
  const char* what;
};
constexpr keepalive_setting keepalive_settings[] = {
    {sock_option::keepalive, 1, "keep-alive"},
    {sock_option::keepidle, keepalive_idle_s, "keep-alive idle time"},
    {sock_option::keepintvl, keepalive_interval_s, "keep-alive probe interval"},
    {sock_option::keepcnt, keepalive_probes, "keep-alive probe count"},
};
// One bit per setting whose refusal has been said: a system that refuses one refuses it on every
// connection, and once is enough to know.
std::atomic<uint8_t> keepalive_refusals_said{0};

// Sets the keep-alive options of an accepted socket; the connection goes on without one the
// system refuses (with the system's own value), which is said the first time.
void set_keepalive(socket_t so) {
  for (size_t i = 0; i < sizeof keepalive_settings / sizeof keepalive_settings[0]; ++i) {
    const keepalive_setting& k = keepalive_settings[i];
    if (net_set_option(so, k.option, k.value) == 0) continue;
    const uint32_t err = net_last_error();
    const auto bit = static_cast<uint8_t>(1u << i);
    if (keepalive_refusals_said.fetch_or(bit) & bit) continue;
    char text[128];
    if (format_bounded(text, sizeof text, "!! the system refuses the %s (%d); its own applies", k.what, k.value) < 0) {
      continue;
    }
    report_error(err, text);
  }
}

// A TLS record of type handshake whose first message is a ClientHello.
constexpr int32_t first_bytes = 6;
constexpr uint8_t tls_record_handshake = 22;
constexpr uint8_t tls_client_hello = 1;

constexpr uint32_t smallest_region = 256;

const char* tls_name(bool tls) { return tls ? "WSS" : "WS"; }

// Set while accept finds the system out of descriptors, memory or buffers, once it has been said.
std::atomic<uint8_t> accept_exhausted{0};
constexpr auto exhausted_pause = std::chrono::milliseconds(100);

void report_accept_failure(const Q_TASK* task, uint32_t err, const sockaddr_v4* addr_listen,
                           int32_t addr_listen_size) {
  log_out("!! server %02u  accept(so_listen:%08llx, (sockaddr *) &addr_listen:%08llx, "
          "&addr_listen_size:%u)\n",
          task->index, static_cast<unsigned long long>(so_listen.load()),
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr_listen)),
          static_cast<unsigned>(addr_listen_size));
  report_error(err, nullptr);
}

// Whether the `length` bytes at `text` hold the end of a header block: the request was read
// whole, not a slow client's first bytes.
bool request_ends(const uint8_t* text, int32_t length) {
  for (int32_t i = 0; i + 1 < length; ++i) {
    if (text[i] != '\n') continue;
    if (text[i + 1] == '\n' || (i + 2 < length && text[i + 1] == '\r' && text[i + 2] == '\n')) return true;
  }
  return false;
}

// The slots of the server that listens, for the look at what the other slots hold.
std::atomic<Q_TASK*> listening_slots{nullptr};
std::atomic<uint32_t> listening_slot_count{0};

// Wrong pairing keys by client address.
key_throttle wrong_keys;

void refuse(q_tls_t& tls, const char* line) {
  log_untrusted(line);
  (void)tls.send(forbidden_response, forbidden_response_length());
}

// Who may upgrade (the request's `length` bytes at `request`, from `addr_be`): with pairing on,
// a client that presents the key, from any page; otherwise a client that names no page, or a
// page of this host. True when it may go on; otherwise the refusal has been logged (never with
// a key in it) and answered.
bool upgrade_admitted(q_tls_t& tls, const char* request, int32_t length, const presented_key& presented,
                      uint32_t addr_be) {
  char line[1024];
  if (pairing.on) {
    const auto* a = reinterpret_cast<const uint8_t*>(&addr_be);
    const int64_t now = upgrade_clock_ms();
    char reason[128];
    if (!wrong_keys.may_try(addr_be, now)) {
      (void)format_bounded(reason, sizeof reason, "after %u wrong pairing keys from %u.%u.%u.%u, a try a second",
                           key_throttle::wrong_keys_allowed, a[0], a[1], a[2], a[3]);
    } else if (!presented.found) {
      (void)format_bounded(reason, sizeof reason, "no pairing key from %u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    } else {
      const bool right = key_matches(presented, pairing.key);
      wrong_keys.record(addr_be, right, now);
      if (right) return true;
      (void)format_bounded(reason, sizeof reason, "a wrong pairing key from %u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    }
    if (format_bounded(line, sizeof line, "!! upgrade refused (403 Forbidden): %s\n", reason) > 0) refuse(tls, line);
    return false;
  }
  const origin_result origin = check_origin(request, length);
  if (origin.verdict != origin_verdict::refused) return true;
  if (origin_refusal_line(origin, line, sizeof line) > 0) refuse(tls, line);
  else (void)tls.send(forbidden_response, forbidden_response_length());
  return false;
}

}  // namespace

int32_t Q_SOCKET::net_start() {
  uint16_t granted = 0;
  int32_t e = net_startup(wsa_version, &granted);
  if (e != 0) {
    report_error(static_cast<uint32_t>(e), "WSAStartup(wsa_version_requested, &wsa_data)");
    net_cleanup();
    return e;
  }
  if (granted != wsa_version) {
    log_out("Version 2.2 of Winsock is required, but not available!\r\n");
    net_cleanup();
    return -1;
  }
  std::memset(&sin_local, 0, sizeof sin_local);
  std::memset(&sin_remote, 0, sizeof sin_remote);
  sin_local.family = af_inet;
  sin_local.addr_be = addr_local[0] ? net_inet_addr(addr_local) : 0;
  sin_local.port_be = net_htons(port_local);
  sin_remote.family = af_inet;
  sin_remote.addr_be = net_inet_addr(addr_remote);
  sin_remote.port_be = net_htons(port_remote);
  return listen_start();
}

int32_t Q_SOCKET::listen_start() {
  socket_t so = net_socket(af_inet, so_type, so_protocol);
  if (so == invalid_socket) {
    report_error(net_last_error(), "socket(AF_INET, cso_type, cso_protocol)");
    return -1;
  }
  (void)net_set_option(so, sock_option::rcvbuf, static_cast<int32_t>(packet_length_r));
  (void)net_set_option(so, sock_option::sndbuf, static_cast<int32_t>(packet_length_r));
  (void)net_set_option(so, sock_option::nodelay, 1);
  (void)net_set_option(so, sock_option::exclusive_address, 1);

  log_out(":: bind(%s:%u)  ", addr_local[0] ? addr_local : "0.0.0.0", port_local);
  if (net_bind(so, &sin_local) != 0) {
    report_error(net_last_error(), "\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))");
    net_close(so);
    return -1;
  }
  if (net_listen(so, connections) != 0) {
    report_error(net_last_error(), "listen(so, cw_connections)");
    net_close(so);
    return -1;
  }
  log_out("WS%s  max connections: %u\n:: waiting for client connection...\n\n",
          tls_available ? " WSS" : "", connections);
  print_page_link(addr_local, port_local, tls_available);
  so_listen = so;

  listening_slot_count = connections;
  listening_slots = tasks;
  for (uint32_t i = 0; i < connections; ++i) tasks[i].event_r.signal();

  wait_for_stop_watching_upgrades(this);
  return 0;
}

uint32_t bootstrap_r(void* raw) {
  auto* task = static_cast<Q_TASK*>(raw);
  if (task->event_r.valid.load()) {
    uint32_t waited = task->event_r.wait(wait_infinite);
    if (task->event_r.valid.load() && waited == 0) accept_loop(task);
  }
  return reader_end(task);
}

int32_t accept_loop(Q_TASK* task) {
  Q_WS& ws = task->ws;
  q_tls_t& tls = ws.tls;
  char c_header_server[c_header_server_size];

  for (;;) {
    // 1. Accept.
    sockaddr_v4 addr_listen;
    int32_t addr_listen_size = sizeof addr_listen;
    socket_t so = net_accept(so_listen.load(), &addr_listen, &addr_listen_size);
    if (so == invalid_socket) {
      uint32_t err = net_last_error();
      if (err == wsa_econnreset) continue;
      // Out of descriptors, memory or buffers: it passes once connections end. Said once, by
      // the first reader to meet it, until an accept succeeds again; tried again after a pause.
      if (err == wsa_emfile || err == wsa_enobufs) {
        if (!accept_exhausted.exchange(1)) report_accept_failure(task, err, &addr_listen, addr_listen_size);
        std::this_thread::sleep_for(exhausted_pause);
        continue;
      }
      if (err == wsa_eintr) {
        socket_t old = so_listen.exchange(invalid_socket);
        if (old != invalid_socket) {
          net_shutdown(old, sd_both);
          net_close(old);
        }
      }
      if (stopping.exchange(1)) return -1;
      task->running = 0;
      if (so_listen.load() == invalid_socket) return -1;
      report_accept_failure(task, err, &addr_listen, addr_listen_size);
      return -1;
    }
    accept_exhausted = 0;

    // With this one every slot is taken: a client address that already holds a few slots
    // waiting for their upgrade gives up the longest waiting of them for it.
    Q_TASK* slots = listening_slots.load();
    if (slots && active.load() + 1 >= static_cast<int32_t>(listening_slot_count.load()))
      (void)upgrade_watch_cap(slots, listening_slot_count.load(), addr_listen.addr_be, upgrade_clock_ms());
    task->peer_addr_be = addr_listen.addr_be;

    // 2, 3. Count.
    const int32_t n = active.fetch_add(1) + 1;
    ws.serial.fetch_add(1);  // before the flag: the writer tells connections apart by it
    task->connected = 1;
    if (task->progress) {
      const auto* a = reinterpret_cast<const uint8_t*>(&addr_listen.addr_be);
      log_out("\r:: SYN from %u.%u.%u.%u:%u  :: server_%02u.working  active %02u/%02u  \n", a[0],
              a[1], a[2], a[3], net_ntohs(addr_listen.port_be), task->index, n, served_connections);
    }

    // 4. Keep-alive.
    set_keepalive(so);
    tls.so = so;
    upgrade_watch_start(task);

    bool is_tls = false;
    do {
      // 5. Peek.
      uint8_t first[first_bytes];
      int32_t r = net_recv(tls.so.load(), first, first_bytes, msg_peek);
      while (r <= 0) {
        tls.err_recv = net_last_error();
        if (tls.err_recv.load() != wsa_eintr) break;
        net_set_last_error(0);
        r = net_recv(tls.so.load(), first, first_bytes, msg_peek);
      }

      // 6. Classify.
      is_tls = r == first_bytes && first[0] == tls_record_handshake && first[5] == tls_client_hello;
      if (is_tls) {
        if (!tls_available) break;
        if (tls.attach(server_ctx) != 0) break;
        if (tls.handshake() != 0) break;
      }

      // 7, 8.
      ws.send_buf = task->ram_out;
      ws.send_size = task->ram_size;
      if (!task->ram || task->ram_size < smallest_region) break;

      // 9.
      if (!is_tls) {
        char method[page_method_peek];
        const int32_t r = net_recv(tls.so.load(), method, page_method_peek, msg_peek);
        if (!page_method_allowed(method, r)) break;
      }

      // 10.
      ws.incomplete = 0;
      ws.more = 0;
      ws.fragmented = 0;
      std::memset(c_header_server, 0, sizeof c_header_server);

      // 11, 12. Read the request.
      const int32_t k = tls.recv(task->ram, static_cast<int32_t>(task->ram_size) - 1);
      if (upgrade_watch_expired(task)) break;  // closed by the watch: too late, nothing to say
      if (k <= 0) {
        // A client that resets or aborts before its request has left, as one that closes.
        const uint32_t code = net_last_error();
        const int32_t tls_error = is_tls ? tls.err_tls.load() : 0;
        if (k == 0 || (code != 0 && peer_left(code)))
          log_out("\n[connection closed]\n");
        else if (code == 0 && tls_error != 0)
          log_out("[0] tls.recv(pRAM, size)  TLS error %i\n", tls_error);
        else
          log_out("[%i] tls.recv(pRAM, size)\n", static_cast<int32_t>(code));
        break;
      }
      task->ram[k] = 0;
      if (request_ends(task->ram, k)) task->request_whole = 1;
      // The pairing key never reaches the log: it is taken out of the request before.
      const presented_key presented =
          pairing.on ? take_presented_key(reinterpret_cast<char*>(task->ram), k) : presented_key{};
      log_untrusted(reinterpret_cast<const char*>(task->ram));

      // A GET or HEAD that asks for no upgrade gets the page, and the connection ends.
      if (serve_page(tls, task->ram, k, static_cast<int32_t>(task->ram_size) - 1, is_tls,
                     c_header_server, sizeof c_header_server) == page_outcome::done)
        break;
      if (!upgrade_watch_passed(task)) break;

      // A web page may drive the desktop only when it is this host's own page (any other site
      // the user visits could otherwise open a socket here), or with pairing on, a client only
      // with the key. Refused at once, the slot is free.
      if (!upgrade_admitted(tls, reinterpret_cast<const char*>(task->ram), k, presented, addr_listen.addr_be))
        break;

      // 13. Answer.
      const int32_t s = ws.upgrade(reinterpret_cast<char*>(task->ram), k, c_header_server);
      if (s <= 0) {
        log_out("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
        break;
      }
      if (ws.version.load() >= 13) {
        log_untrusted(c_header_server);
      } else {
        log_out("\n\n");
        log_untrusted(c_header_server);
        log_out("\n\n");
      }

      // 14. Send.
      if (tls.send(c_header_server, s) == -1) {
        log_out("[%i] tls.send(c_header_server, c_header_server_size)\n",
                static_cast<int32_t>(net_last_error()));
        break;
      }

      // 15. Upgraded.
      ws.opcode_mode = 1;
      ws.utf8_pending = 3;
      ws.utf8_start = 1;
      ws.open = 1;
      if (task->progress && active.load() == n) log_out("%s\n", tls_name(is_tls));
      (void)net_set_option(tls.so.load(), sock_option::keepalive, 1);
      (void)net_limit_upgraded_receive(tls.so.load());
      task->upgraded = 1;
      task->event_w.signal();
      (void)recv_loop(task);
    } while (false);

    // 16. Close. Nothing is acknowledged after the TLS close_notify, which tells the client the
    // end is the server's. The transport shuts the socket down and gives its number back only
    // once the writer has left it, so a late acknowledgement never reaches the next connection.
    // Buttons the client left held are released for it.
    ws.open = 0;
    upgrade_watch_stop(task);
    (void)tls.notify_close();
    tls.close();
    task->upgraded = 0;
    task->connected = 0;
    release_held_buttons(&task->mouse);
    const int32_t m = active.fetch_sub(1) - 1;
    if (task->progress)
      log_out(":: server_%02u.fin  active %02u/%02u\n", task->index, m, served_connections);
  }
}
