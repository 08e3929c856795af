// server/q_task.cpp -- the slot constructor.
#include "server/q_task.h"

uint32_t task_count = 0;

Q_TASK::Q_TASK() {
  // mouse, the events, the flags and the thread records start from their member defaults.
  ws.send_lock.create(true);
  ws.tls.lock.create(true);
  index = task_count++;
}
