// platform/linux/sync.cpp -- events over a mutex and condition variable; POSIX threads.
#include "platform/sync.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/errors.h"
#include "platform/linux/signals.h"

namespace platform {

struct event_object {
  std::mutex mutex;
  std::condition_variable changed;
  bool manual_reset = false;
  bool signalled = false;
  bool closed = false;
  event_object* next_made = nullptr;
};

struct thread_object {
  thread_routine routine = nullptr;
  void* parameter = nullptr;
  event_object* finished = nullptr;  // manual reset: set once the routine has returned
  thread_object* next_made = nullptr;
};

namespace {

// Closed objects are kept for the life of the process: a thread that read a handle just before
// another closed it must find a closed object, not freed memory. Each is made once per slot, so
// the lists stay as long as the server's threads and events, and stay reachable.
std::atomic<event_object*> events_made{nullptr};
std::atomic<thread_object*> threads_made{nullptr};

template <typename T>
void keep(std::atomic<T*>& list, T* object) {
  object->next_made = list.load();
  while (!list.compare_exchange_weak(object->next_made, object)) {
  }
}

uint32_t wait_on(event_object* e, uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(e->mutex);
  auto ready = [e] { return e->signalled || e->closed; };
  if (milliseconds == wait_infinite) {
    e->changed.wait(lock, ready);
  } else if (!e->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
    return wait_timeout;
  }
  if (e->closed) {
    set_last_error(error_invalid_handle);
    return wait_failed;
  }
  if (!e->manual_reset) e->signalled = false;
  return wait_object_0;
}

void* thread_main(void* raw) {
  auto* t = static_cast<thread_object*>(raw);
  t->routine(t->parameter);
  event_set(t->finished);
  return nullptr;
}

}  // namespace

event_t event_create(bool manual_reset, bool initially_signalled) {
  auto* e = new (std::nothrow) event_object;
  if (!e) {
    set_last_error(error_not_enough_memory);
    return nullptr;
  }
  e->manual_reset = manual_reset;
  e->signalled = initially_signalled;
  keep(events_made, e);
  return e;
}

bool event_set(event_t e) {
  if (!e) {
    set_last_error(error_invalid_handle);
    return false;
  }
  std::lock_guard<std::mutex> lock(e->mutex);
  if (e->closed) {
    set_last_error(error_invalid_handle);
    return false;
  }
  e->signalled = true;
  if (e->manual_reset)
    e->changed.notify_all();
  else
    e->changed.notify_one();
  return true;
}

uint32_t event_wait(event_t e, uint32_t milliseconds) {
  if (!e) {
    set_last_error(error_invalid_handle);
    return wait_failed;
  }
  return wait_on(e, milliseconds);
}

bool event_close(event_t e) {
  if (!e) {
    set_last_error(error_invalid_handle);
    return false;
  }
  std::lock_guard<std::mutex> lock(e->mutex);
  if (e->closed) {
    set_last_error(error_invalid_handle);
    return false;
  }
  e->closed = true;
  e->changed.notify_all();
  return true;
}

thread_t thread_create(uint32_t stack_size, thread_routine routine, void* parameter, uint32_t* id) {
  auto* t = new (std::nothrow) thread_object;
  if (!t) {
    set_last_error(error_not_enough_memory);
    return nullptr;
  }
  t->routine = routine;
  t->parameter = parameter;
  t->finished = static_cast<event_object*>(event_create(true, false));
  keep(threads_made, t);
  if (!t->finished) return nullptr;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  size_t stack = std::max<size_t>(stack_size, PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attr, stack);

  // The new thread inherits this mask: the handled signals never interrupt its calls.
  sigset_t handled, old;
  handled_signals(&handled);
  pthread_sigmask(SIG_BLOCK, &handled, &old);
  pthread_t native;
  int rc = pthread_create(&native, &attr, thread_main, t);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    set_last_error_from_errno(rc);
    event_close(t->finished);
    return nullptr;
  }
  static std::atomic<uint32_t> next_id{1};
  if (id) *id = next_id.fetch_add(1);
  return t;
}

uint32_t thread_wait(thread_t t, uint32_t milliseconds) {
  if (!t) {
    set_last_error(error_invalid_handle);
    return wait_failed;
  }
  // The finished event is manual-reset and never closed, so any number of waiters see it.
  return wait_on(t->finished, milliseconds);
}

bool thread_close(thread_t t) {
  if (!t) {
    set_last_error(error_invalid_handle);
    return false;
  }
  return true;
}

bool thread_terminate(thread_t t, uint32_t) {
  if (!t) {
    set_last_error(error_invalid_handle);
    return false;
  }
  return true;
}

}  // namespace platform
