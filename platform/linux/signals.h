// platform/linux/signals.h -- the set of signals the console takes on its own thread.
#pragma once
#include <signal.h>

namespace platform {

// SIGINT, SIGQUIT, SIGHUP, SIGTERM and SIGPIPE: blocked in every server thread, so that none of
// them interrupts an accept, recv or send; the console's signal thread takes the first four.
void handled_signals(sigset_t* set);

}  // namespace platform
