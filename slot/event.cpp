// slot/event.cpp -- the event record's operations over the platform's events.
#include "slot/event.h"

#include "platform/errors.h"

void Q_EVENT::create(bool signalled) {
  platform::event_t made = platform::event_create(false, signalled);
  if (!made) {
    (void)platform::last_error();
    return;
  }
  handle.store(made);
  valid.store(1);
}

uint32_t Q_EVENT::wait(uint32_t milliseconds) {
  if (!valid.load()) return q_wait_invalid;
  switch (platform::event_wait(handle.load(), milliseconds)) {
    case platform::wait_object_0:
    case platform::wait_abandoned:
      return 0;
    case platform::wait_timeout:
      return q_wait_timeout;
    default:
      return platform::last_error();
  }
}

void Q_EVENT::signal() {
  if (valid.load() && !platform::event_set(handle.load())) (void)platform::last_error();
}

void Q_EVENT::close() {
  if (!valid.exchange(0)) return;
  platform::event_t h = handle.load();
  if (!platform::event_set(h)) (void)platform::last_error();
  if (!platform::event_close(h)) (void)platform::last_error();
  handle.store(nullptr);
}
