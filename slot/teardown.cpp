// server/teardown.cpp -- the end of a reader, the idle process-wide thread, exit-time cleanups,
// and the slot destructor.
#include "server/teardown.h"

#include <cstdlib>

#include "server/q_task.h"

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
  auto* task = static_cast<Q_TASK*>(raw);
  uint32_t waited;
  do {
    waited = event_p.wait(platform::wait_infinite);
    if (!event_p.valid.load()) waited = q_wait_invalid;
  } while (task->running.load() && waited == 0);
  thread_p.close();
  return 0;
}

uint32_t reader_end(Q_TASK* task) {
  task->running = 0;
  task->event_w.close();
  task->ws.tls.close();
  task->thread_w.join();
  task->thread_r.close();
  return 0;
}

Q_TASK::~Q_TASK() {
  --task_count;
  running = 0;
  upgraded = 0;
  print = 0;
  write = 0;
  ram_size = 0;
  ram = nullptr;
  if (index == 0) event_p.close();
  ws.tls.close();
  event_r.close();
  event_w.close();
  thread_w.destroy();
  thread_r.destroy();
  ws.destroy();
}

void destroy_slots(Q_TASK* tasks, uint32_t count) {
  for (uint32_t i = count; i-- > 0;) tasks[i].~Q_TASK();
}
