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

// Slow clients cannot hold the slots: while every slot is taken, a client address may have at
// most this many connections that have waited this long without their upgrade request (a
// browser's parallel fetches of the page, each new, do not count); when a further one comes, the
// longest waiting of them is closed.
constexpr uint32_t waiting_per_address_max = 4;
constexpr uint32_t waiting_counts_after_ms = 1000;

// Reader thread, for the connection just accepted from `addr_be` at `now` into the last free
// slot (the caller looks): when that address has waiting_per_address_max connections among the `count` slots at
// `tasks` that have waited waiting_counts_after_ms or longer, shuts down the one that has waited
// longest (its reader frees its slot). 1 when one was closed, else 0. The first close of an
// address in a spell is logged.
uint32_t upgrade_watch_cap(Q_TASK* tasks, uint32_t count, uint32_t addr_be, int64_t now);

// The slot whose connection has waited longest without its upgrade request: its index, or -1
// when no connection waits. Upgraded connections never count.
int32_t longest_waiting_slot(const Q_TASK* tasks, uint32_t count);

// How long a connection may go without its request before a newcomer may take its slot: a
// request on its way (a page fetch of a busy moment) is never cut.
constexpr uint32_t newcomer_evicts_after_ms = 1000;

// When every one of the `count` slots is taken and a newcomer waits in the backlog: shuts down
// the connection that has waited longest without its upgrade request (newcomer_evicts_after_ms or
// longer at `now`), so that its reader frees
// the slot for the next connection in the backlog. 1 when one was closed, else 0. The first
// eviction of an address in a spell is logged. Any thread; the main thread calls it.
uint32_t make_room_for_newcomer(Q_TASK* tasks, uint32_t count, bool all_taken, bool newcomer_waiting, int64_t now);

// The main thread's wait for the stop signal, looking at the slots every so often meanwhile.
void wait_for_stop_watching_upgrades(Q_SOCKET* server);
