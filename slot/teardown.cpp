// slot/teardown.cpp -- the idle process-wide thread and its exit-time cleanups.
#include "slot/teardown.h"

#include <cstdlib>

#include "slot/q_slot.h"

Q_EVENT event_p;
Q_THREAD thread_p;

namespace {

void destroy_thread_p() { thread_p.destroy(); }
void close_event_p() { event_p.close(); }

}  // namespace

void register_p_cleanups() {
  std::atexit(close_event_p);
  std::atexit(destroy_thread_p);
}

uint32_t bootstrap_p(void* raw) {
  auto* slot = static_cast<Q_SLOT*>(raw);
  uint32_t waited;
  do {
    waited = event_p.wait(platform::wait_infinite);
    if (!event_p.valid.load()) waited = q_wait_invalid;
  } while (slot->running.load() && waited == 0);
  thread_p.close();
  return 0;
}
