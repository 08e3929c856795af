// slot/thread.cpp -- the thread record's operations over the platform's threads.
#include "slot/thread.h"

#include "platform/errors.h"

uint32_t thread_stack_size = 65536;

uint32_t Q_THREAD::start(platform::thread_routine routine, void* parameter) {
  stack_size = thread_stack_size;
  creation_flags |= stack_size_param_is_a_reservation;
  platform::thread_t made = platform::thread_create(stack_size, routine, parameter, &id);
  if (!made) return platform::last_error();
  handle.store(made);
  valid.store(1);
  return 0;
}

void Q_THREAD::join() {
  if (!valid.load()) return;
  uint32_t r = platform::thread_wait(handle.load(), platform::wait_infinite);
  if (r != platform::wait_object_0 && r != platform::wait_abandoned && r != platform::wait_timeout)
    (void)platform::last_error();
}

void Q_THREAD::close() {
  if (!valid.exchange(0)) return;
  if (!platform::thread_close(handle.exchange(nullptr))) (void)platform::last_error();
  stack_size = 0;
  creation_flags = 0;
  attributes = nullptr;
  id = 0;
}

void Q_THREAD::destroy() {
  if (!valid.load()) return;
  if (!platform::thread_terminate(handle.load(), 1)) (void)platform::last_error();
  close();
}
