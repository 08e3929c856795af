// slot/teardown.h -- the idle process-wide thread, bootstrap_p, and its exit cleanups.
#pragma once
#include <cstdint>

#include "slot/event.h"
#include "slot/thread.h"

// The idle process-wide thread and its event.
extern Q_EVENT event_p;
extern Q_THREAD thread_p;
// Waits on event_p while the slot it is given (a Q_SLOT) runs.
uint32_t bootstrap_p(void* slot);

// Registers the exit-time cleanups of event_p and thread_p (event_p's first, so it runs last).
// Called once, among the process's first static initialisers.
void register_p_cleanups();
