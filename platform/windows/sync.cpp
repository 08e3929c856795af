// platform/windows/sync.cpp -- events over CreateEventW with a second event that tells waiters the
// first was closed; threads from CreateThread with a stack reservation.
#include "platform/sync.h"

#include <windows.h>

#include <atomic>
#include <new>

#include "platform/errors.h"
#include "platform/windows/calls.h"

namespace platform {

// A waiter waits on `closed` and `event` together, so that closing wakes every waiter, which a
// closed handle would not do. Neither handle is ever given back: a thread that read the record
// just before another closed it must find a closed event, never a handle number the system has
// since handed to something else. Each event is made once per slot, so they stay few.
struct event_object {
  HANDLE event = nullptr;
  HANDLE closed = nullptr;  // manual reset, set once by event_close
  std::atomic<bool> is_closed{false};
};

// A thread is ended by another only once it runs its routine: before that it may still be in the
// system's start of a thread, inside the loader's lock, and a thread killed there takes the lock
// with it, so that the process can no longer exit. One ended before its routine leaves on arrival.
enum thread_stage : uint8_t { thread_starting, thread_in_routine, thread_ended_early };

struct thread_object {
  HANDLE handle = nullptr;
  thread_routine routine = nullptr;
  void* parameter = nullptr;
  std::atomic<uint8_t> stage{thread_starting};
  std::atomic<uint32_t> early_exit_code{0};
};

namespace {

// The stack size given is what the thread reserves, not what it commits at once.
constexpr DWORD thread_creation_flags = STACK_SIZE_PARAM_IS_A_RESERVATION;

DWORD WINAPI thread_main(void* raw) {
  auto* t = static_cast<thread_object*>(raw);
  uint8_t starting = thread_starting;
  if (!t->stage.compare_exchange_strong(starting, thread_in_routine)) return t->early_exit_code.load();
  return t->routine(t->parameter);
}

uint32_t wait_result(DWORD r) {
  if (r == WAIT_OBJECT_0) return wait_object_0;
  if (r == WAIT_TIMEOUT) return wait_timeout;
  if (r == WAIT_ABANDONED) return wait_abandoned;
  return wait_failed;
}

}  // namespace

event_t event_create(bool manual_reset, bool initially_signalled) {
  auto* e = new (std::nothrow) event_object;
  if (!e) {
    set_last_error(error_not_enough_memory);
    return nullptr;
  }
  e->event = CreateEventW(nullptr, manual_reset, initially_signalled, nullptr);
  e->closed = e->event ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (!e->closed) {
    const DWORD cause = GetLastError();
    if (e->event) CloseHandle(e->event);
    delete e;
    SetLastError(cause);
    return nullptr;
  }
  return e;
}

bool event_set(event_t e) {
  if (!e || e->is_closed.load()) {
    set_last_error(error_invalid_handle);
    return false;
  }
  return SetEvent(e->event) != 0;
}

uint32_t event_wait(event_t e, uint32_t milliseconds) {
  if (!e || e->is_closed.load()) {
    set_last_error(error_invalid_handle);
    return wait_failed;
  }
  // The first handle that is set decides: a closed event wins over a signalled one.
  const HANDLE handles[2] = {e->closed, e->event};
  DWORD r = WaitForMultipleObjects(2, handles, FALSE, milliseconds);
  if (r == WAIT_OBJECT_0) {
    set_last_error(error_invalid_handle);
    return wait_failed;
  }
  if (r == WAIT_OBJECT_0 + 1) return wait_object_0;
  return wait_result(r);
}

bool event_close(event_t e) {
  if (!e || e->is_closed.exchange(true)) {
    set_last_error(error_invalid_handle);
    return false;
  }
  return SetEvent(e->closed) != 0;
}

thread_t thread_create(uint32_t stack_size, thread_routine routine, void* parameter, uint32_t* id) {
  auto* t = new (std::nothrow) thread_object;
  if (!t) {
    set_last_error(error_not_enough_memory);
    return nullptr;
  }
  t->routine = routine;
  t->parameter = parameter;
  DWORD thread_id = 0;
  t->handle = win::calls().create_thread(nullptr, stack_size, thread_main, t,
                                         thread_creation_flags, &thread_id);
  if (!t->handle) {
    const DWORD cause = GetLastError();
    delete t;
    SetLastError(cause);
    return nullptr;
  }
  if (id) *id = thread_id;
  return t;
}

uint32_t thread_wait(thread_t t, uint32_t milliseconds) {
  if (!t) {
    set_last_error(error_invalid_handle);
    return wait_failed;
  }
  return wait_result(WaitForSingleObject(t->handle, milliseconds));
}

bool thread_close(thread_t t) {
  if (!t) {
    set_last_error(error_invalid_handle);
    return false;
  }
  // The record stays (a thread that is still starting reads it).
  return CloseHandle(t->handle) != 0;
}

bool thread_terminate(thread_t t, uint32_t exit_code) {
  if (!t) {
    set_last_error(error_invalid_handle);
    return false;
  }
  // Only ever asked for a thread that waits on an event and holds no lock.
  t->early_exit_code.store(exit_code);
  uint8_t starting = thread_starting;
  if (t->stage.compare_exchange_strong(starting, thread_ended_early)) return true;
  if (starting == thread_ended_early) return true;
  return win::calls().terminate_thread(t->handle, exit_code) != 0;
}

void thread_pause(uint32_t) {
  // Sleep rounds up to the timer tick, up to 15.6 ms: far longer than a pause is meant to last.
}

}  // namespace platform
