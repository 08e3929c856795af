// server/upgrade_watch.cpp -- the time limit on a connection's upgrade, watched by the main thread.
#include "server/upgrade_watch.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "console/console.h"
#include "console/log.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "server/q_socket.h"
#include "transport/q_tls.h"

namespace {

// The watch looks four times per limit, and at least once a second: a stalled connection is
// closed between the limit and a quarter (at most a second) past it.
constexpr uint32_t looks_per_limit = 4;
constexpr uint32_t longest_look_ms = 1000;
constexpr uint32_t shortest_look_ms = 10;

// A newcomer waiting in the backlog while every slot is taken is looked for this often.
constexpr uint32_t room_look_ms = 100;

// One log line per address and kind of close for a spell: closes of the address that follow
// each other within spell_gap_ms go unsaid.
constexpr int64_t spell_gap_ms = 30000;
constexpr int32_t spell_addresses = 64;

enum class close_kind : uint8_t { evicted, over_cap };

struct spell {
  uint32_t addr = 0;
  close_kind kind = close_kind::evicted;
  int64_t last = 0;
  uint8_t used = 0;
};

std::mutex spell_lock;
spell spells[spell_addresses];

// Whether this close begins a spell of its address and kind (and so is logged).
bool begins_spell(uint32_t addr, close_kind kind, int64_t now) {
  std::lock_guard<std::mutex> hold(spell_lock);
  spell* oldest = &spells[0];
  for (spell& s : spells) {
    if (s.used && s.addr == addr && s.kind == kind) {
      const bool begins = now - s.last >= spell_gap_ms;
      s.last = now;
      return begins;
    }
    if (!s.used || (oldest->used && s.last < oldest->last)) oldest = &s;
  }
  *oldest = spell{addr, kind, now, 1};
  return true;
}

void log_close(uint32_t addr_be, close_kind kind) {
  const auto* a = reinterpret_cast<const uint8_t*>(&addr_be);
  if (kind == close_kind::evicted)
    log_out(":: every slot is taken: the connection of %u.%u.%u.%u that waited longest for its upgrade "
            "is closed for a newcomer\n",
            a[0], a[1], a[2], a[3]);
  else
    log_out(":: %u.%u.%u.%u has %u connections waiting for their upgrade: the one that waited longest "
            "is closed for its newest\n",
            a[0], a[1], a[2], a[3], waiting_per_address_max);
}

}  // namespace

namespace {

// Closes the connection in `task` when it still waits for its upgrade and its client is the one
// to go on: neither has its whole request been read, nor does what it sent wait unread (a busy
// reader has not got to a request that came in time: that is no slow client). Its reader then
// frees the slot. True when it was closed.
bool evict(Q_TASK& task, close_kind kind, int64_t now) {
  // As in close_stalled_upgrades: the hold keeps the slot on this connection meanwhile.
  q_tls_t::socket_use hold(task.ws.tls);
  if (hold.so == platform::invalid_socket) return false;
  if (task.request_whole.load() || platform::net_input_waiting(hold.so)) return false;
  int64_t since = task.upgrade_since.load();
  if (since <= 0 || !task.upgrade_since.compare_exchange_strong(since, upgrade_expired)) return false;
  (void)platform::net_shutdown(hold.so, platform::sd_both);
  const uint32_t addr = task.peer_addr_be.load();
  if (begins_spell(addr, kind, now)) log_close(addr, kind);
  return true;
}

// Slots whose connections wait for their upgrade (of `addr_be` only, unless it is 0, and for
// `min_ms` or longer at `now`), the longest waiting first, into `order` (room for `room`): their
// number, at most `room`. The times are taken once: other threads change them meanwhile.
struct waiting_slot {
  int64_t since;
  uint32_t index;
};

uint32_t waiting_slots(const Q_TASK* tasks, uint32_t count, uint32_t addr_be, int64_t now, int64_t min_ms,
                       waiting_slot* order, uint32_t room) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count && n < room; ++i) {
    const int64_t since = tasks[i].upgrade_since.load();
    if (since <= 0 || now - since < min_ms) continue;
    if (addr_be != 0 && tasks[i].peer_addr_be.load() != addr_be) continue;
    order[n++] = waiting_slot{since, i};
  }
  std::sort(order, order + n, [](const waiting_slot& a, const waiting_slot& b) { return a.since < b.since; });
  return n;
}

// Evicts the first of the `n` slots in `order` that can be: 1 when one was closed, else 0.
uint32_t evict_first(Q_TASK* tasks, const waiting_slot* order, uint32_t n, close_kind kind, int64_t now) {
  for (uint32_t k = 0; k < n; ++k)
    if (evict(tasks[order[k].index], kind, now)) return 1;
  return 0;
}

}  // namespace

uint32_t upgrade_watch_cap(Q_TASK* tasks, uint32_t count, uint32_t addr_be, int64_t now) {
  // The reader's stack is small; with the cap kept, an address has few waiting slots at a time.
  constexpr uint32_t room = 4 * waiting_per_address_max;
  waiting_slot order[room];
  const uint32_t n = waiting_slots(tasks, count, addr_be, now, waiting_counts_after_ms, order, room);
  if (n < waiting_per_address_max) return 0;
  return evict_first(tasks, order, n, close_kind::over_cap, now);
}

int32_t longest_waiting_slot(const Q_TASK* tasks, uint32_t count) {
  int32_t found = -1;
  int64_t oldest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t since = tasks[i].upgrade_since.load();
    if (since > 0 && (found < 0 || since < oldest)) {
      found = static_cast<int32_t>(i);
      oldest = since;
    }
  }
  return found;
}

uint32_t make_room_for_newcomer(Q_TASK* tasks, uint32_t count, bool all_taken, bool newcomer_waiting, int64_t now) {
  if (!all_taken || !newcomer_waiting) return 0;
  static waiting_slot order[max_tasks];  // the main thread's
  const uint32_t n = waiting_slots(tasks, count, 0, now, newcomer_evicts_after_ms, order, max_tasks);
  return evict_first(tasks, order, n, close_kind::evicted, now);
}

int64_t upgrade_clock_ms() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count() + 1;
}

void upgrade_watch_start(Q_TASK* task) {
  task->request_whole = 0;
  task->upgrade_since = upgrade_clock_ms();
}

bool upgrade_watch_passed(Q_TASK* task) {
  int64_t since = task->upgrade_since.load();
  return since != upgrade_expired && task->upgrade_since.compare_exchange_strong(since, 0);
}

bool upgrade_watch_expired(const Q_TASK* task) { return task->upgrade_since.load() == upgrade_expired; }

void upgrade_watch_stop(Q_TASK* task) { task->upgrade_since = 0; }

uint32_t close_stalled_upgrades(Q_TASK* tasks, uint32_t count, int64_t now, uint32_t limit_ms) {
  uint32_t closed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Q_TASK& task = tasks[i];
    if (task.upgrade_since.load() <= 0) continue;
    // The hold keeps the socket from being released meanwhile: while it lasts, the slot cannot
    // move on to a newer connection, so the mark read after it is this socket's connection's.
    q_tls_t::socket_use hold(task.ws.tls);
    if (hold.so == platform::invalid_socket) continue;
    int64_t since = task.upgrade_since.load();
    if (since <= 0 || now - since < static_cast<int64_t>(limit_ms)) continue;
    if (!task.upgrade_since.compare_exchange_strong(since, upgrade_expired)) continue;
    (void)platform::net_shutdown(hold.so, platform::sd_both);
    ++closed;
  }
  return closed;
}

void wait_for_stop_watching_upgrades(Q_SOCKET* server) {
  if (!console_state.stop_event_valid.load()) return;
  const uint32_t look = std::clamp(server->upgrade_limit_ms / looks_per_limit, shortest_look_ms, longest_look_ms);
  int64_t next_look = 0;
  for (;;) {
    uint32_t waited = platform::event_wait(console_state.stop_event, std::min(look, room_look_ms));
    if (waited != platform::wait_timeout) {
      if (waited != platform::wait_object_0) (void)platform::last_error();
      return;
    }
    const int64_t now = upgrade_clock_ms();
    if (now >= next_look) {
      (void)close_stalled_upgrades(server->tasks, server->connections, now, server->upgrade_limit_ms);
      next_look = now + look;
    }
    const bool all_taken = active.load() >= static_cast<int32_t>(server->connections);
    (void)make_room_for_newcomer(server->tasks, server->connections, all_taken,
                                 all_taken && platform::net_connection_waiting(so_listen.load()), now);
  }
}
