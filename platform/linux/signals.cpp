// platform/linux/signals.cpp -- the handled signal set.
#include "platform/linux/signals.h"

namespace platform {

void handled_signals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGQUIT);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGPIPE);
}

}  // namespace platform
