// server/upgrade_watch.h -- the time limit on a connection's upgrade: a connection that has not
// completed its upgrade request (its TLS handshake included) in time is closed, so that idle
// sockets (a port scanner, a browser's speculative preconnect, half a ClientHello) cannot hold
// the slots. Upgraded connections are not watched.
#pragma once
#include <cstdint>

struct Q_SOCKET;
struct Q_TASK;

// A slot's mark for a connection the watch has closed.
constexpr int64_t upgrade_expired = -1;

// The watch's clock: milliseconds of a steady clock, never 0.
int64_t upgrade_clock_ms();

// Reader thread. The connection just accepted on the slot is watched from now on.
void upgrade_watch_start(Q_TASK* task);
// Reader thread. The upgrade request has been read: the connection is no longer watched. False
// when the watch closed it first; the caller then ends the connection.
bool upgrade_watch_passed(Q_TASK* task);
// Reader thread. True when the watch has closed the connection; otherwise it goes on watching,
// so that a request read further (one for the page) stays under the same limit.
bool upgrade_watch_expired(const Q_TASK* task);
// Reader thread, before the connection's transport is closed.
void upgrade_watch_stop(Q_TASK* task);

// Shuts down the socket of every slot whose connection has waited `limit_ms` or longer at `now`
// (upgrade_clock_ms) without its upgrade request; its reader then finds the connection closed
// and frees the slot. The number shut down. Any thread; the main thread calls it.
uint32_t close_stalled_upgrades(Q_TASK* tasks, uint32_t count, int64_t now, uint32_t limit_ms);

// The main thread's wait for the stop signal, looking at the slots every so often meanwhile.
void wait_for_stop_watching_upgrades(Q_SOCKET* server);
