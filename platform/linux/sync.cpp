// platform/linux/sync.cpp -- events over a mutex and condition variable; POSIX threads.
#include "platform/sync.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <climits>
#include <ctime>

#include "platform/errors.h"
#include "platform/linux/signals.h"

namespace platform {

// An event is one word that a waiter sleeps on with a futex: setting it costs no system call
// while nobody waits, and a wake-up never meets a lock its setter still holds.
struct event_object {
  std::atomic<uint32_t> state{0};    // not_signalled, signalled or closed
  std::atomic<uint32_t> waiters{0};  // threads inside event_wait
  bool manual_reset = false;
  event_object* next_made = nullptr;
};

struct thread_object {
  pthread_t native{};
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

constexpr uint32_t not_signalled = 0;
constexpr uint32_t signalled = 1;
constexpr uint32_t closed = 2;

void futex_wake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Sleeps while *word is `seen`, for at most `timeout` (null: without a time-out).
void futex_wait(std::atomic<uint32_t>* word, uint32_t seen, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

uint32_t wait_on(event_object* e, uint32_t milliseconds) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
  e->waiters.fetch_add(1);
  uint32_t result = wait_object_0;
  for (;;) {
    uint32_t s = e->state.load();
    if (s == closed) {
      set_last_error(error_invalid_handle);
      result = wait_failed;
      break;
    }
    if (s == signalled) {
      if (e->manual_reset) break;
      uint32_t expected = signalled;
      if (e->state.compare_exchange_strong(expected, not_signalled)) break;
      continue;
    }
    if (milliseconds == wait_infinite) {
      futex_wait(&e->state, not_signalled, nullptr);
      continue;
    }
    const auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) {
      result = wait_timeout;
      break;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    futex_wait(&e->state, not_signalled, &timeout);
  }
  e->waiters.fetch_sub(1);
  return result;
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
  e->state.store(initially_signalled ? signalled : not_signalled);
  keep(events_made, e);
  return e;
}

bool event_set(event_t e) {
  if (!e) {
    set_last_error(error_invalid_handle);
    return false;
  }
  uint32_t expected = not_signalled;
  if (!e->state.compare_exchange_strong(expected, signalled) && expected == closed) {
    set_last_error(error_invalid_handle);
    return false;
  }
  // A waiter counts itself before it looks at the state, so one that this load misses sees the
  // state set and does not sleep.
  if (e->waiters.load() != 0) futex_wake(&e->state, e->manual_reset ? INT32_MAX : 1);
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
  if (e->state.exchange(closed) == closed) {
    set_last_error(error_invalid_handle);
    return false;
  }
  futex_wake(&e->state, INT32_MAX);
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
  int rc = pthread_create(&t->native, &attr, thread_main, t);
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

void thread_pause(uint32_t microseconds) {
  timespec t{static_cast<time_t>(microseconds / 1000000),
             static_cast<long>(microseconds % 1000000) * 1000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
