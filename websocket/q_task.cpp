// websocket/q_task.cpp -- the slot's constructor and destructor, the end of its reader, and its
// forms of the input operations.
#include "websocket/q_task.h"

#include "input/exec_msg.h"
#include "slot/teardown.h"

uint32_t task_count = 0;

Q_TASK::Q_TASK() {
  // mouse, the events, the flags and the thread records start from their member defaults.
  ws.send_lock.create(true);
  ws.tls.lock.create(true);
  index = task_count++;
}

// In this order: the transport first, then the events that wake the threads, the threads, and
// the endpoint last, since a thread still running may use it until it is ended.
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

uint32_t reader_end(Q_TASK* task) {
  task->running = 0;
  task->event_w.close();
  task->ws.tls.close();
  task->thread_w.join();
  task->thread_r.close();
  return 0;
}

void destroy_slots(Q_TASK* tasks, uint32_t count) {
  for (uint32_t i = count; i-- > 0;) tasks[i].~Q_TASK();
}

int32_t exec_msg(Q_TASK* task, char* text, uint32_t length) {
  return exec_records(&task->mouse, &task->print, task->print_once, text, length);
}

void track_window(Q_TASK* task) { track_window(&task->mouse); }

void scroll_by(Q_TASK* task, int32_t dx, int32_t dy) { scroll_by(&task->mouse, dx, dy); }
