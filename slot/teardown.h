// server/teardown.h -- how the server's threads end: the reader's end, bootstrap_p, exit cleanups.
#pragma once
#include <cstdint>

#include "server/event.h"
#include "server/thread.h"

struct Q_TASK;

// The idle process-wide thread and its event.
extern Q_EVENT event_p;
extern Q_THREAD thread_p;
uint32_t bootstrap_p(void* task);

// Registers the exit-time cleanups of event_p and thread_p (event_p's first, so it runs last).
// Called once, among the process's first static initialisers.
void register_p_cleanups();

// The end of a reader thread: clears running, closes event_w, closes the transport, joins the
// writer, closes the reader's own record. Returns 0.
uint32_t reader_end(Q_TASK* task);

// Destroys `count` slots built in place, from the last to the first (the server object that
// never started; its storage is not destroyed as a whole).
void destroy_slots(Q_TASK* tasks, uint32_t count);
