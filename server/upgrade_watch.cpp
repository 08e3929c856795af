// server/upgrade_watch.cpp -- the time limit on a connection's upgrade, watched by the main thread.
#include "server/upgrade_watch.h"

#include <algorithm>
#include <chrono>

#include "console/console.h"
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

}  // namespace

int64_t upgrade_clock_ms() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count() + 1;
}

void upgrade_watch_start(Q_TASK* task) { task->upgrade_since = upgrade_clock_ms(); }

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
  for (;;) {
    uint32_t waited = platform::event_wait(console_state.stop_event, look);
    if (waited != platform::wait_timeout) {
      if (waited != platform::wait_object_0) (void)platform::last_error();
      return;
    }
    (void)close_stalled_upgrades(server->tasks, server->connections, upgrade_clock_ms(),
                                 server->upgrade_limit_ms);
  }
}
