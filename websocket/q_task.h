// websocket/q_task.h -- one connection slot: its runtime, its input state and its endpoint; how
// it ends; and the slot's own forms of the input operations.
#pragma once
#include <cstdint>

#include "input/q_mouse.h"
#include "slot/q_slot.h"
#include "websocket/q_ws.h"

constexpr uint32_t max_tasks = 1024;

// Slots constructed and not yet destroyed; a new slot takes it as its index. Main thread only.
extern uint32_t task_count;

struct Q_TASK : Q_SLOT {
  Q_MOUSE mouse;
  Q_WS ws;

  Q_TASK();
  ~Q_TASK();
  Q_TASK(const Q_TASK&) = delete;
  Q_TASK& operator=(const Q_TASK&) = delete;
};

// The end of a reader thread: clears running, closes event_w, closes the transport, joins the
// writer, closes the reader's own record. Returns 0.
uint32_t reader_end(Q_TASK* task);

// Destroys `count` slots built in place, from the last to the first (the server object that
// never started; its storage is not destroyed as a whole).
void destroy_slots(Q_TASK* tasks, uint32_t count);

// The slot's forms of exec_msg, track_window and scroll_by: the same over its own input state
// and print flags.
int32_t exec_msg(Q_TASK* task, char* text, uint32_t length);
void track_window(Q_TASK* task);
void scroll_by(Q_TASK* task, int32_t dx, int32_t dy);
