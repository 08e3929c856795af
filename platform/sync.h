// platform/sync.h -- events and threads: the layer's stand-ins for the system's waitable objects.
#pragma once
#include <cstdint>

namespace platform {

struct event_object;
struct thread_object;
using event_t = event_object*;
using thread_t = thread_object*;

constexpr uint32_t wait_infinite = 0xFFFFFFFF;
constexpr uint32_t wait_object_0 = 0;      // signalled
constexpr uint32_t wait_abandoned = 0x80;  // never given by this layer, named for callers' tables
constexpr uint32_t wait_timeout = 258;
constexpr uint32_t wait_failed = 0xFFFFFFFF;

// An event with manual or automatic reset. Null on failure, with the last error set.
event_t event_create(bool manual_reset, bool initially_signalled);
// false (last error set) for a null or closed event.
bool event_set(event_t event);
// wait_object_0, wait_timeout, or wait_failed (last error set) for a null or closed event.
// A thread waiting on an event that another thread closes wakes with wait_failed.
uint32_t event_wait(event_t event, uint32_t milliseconds);
// Closes the event and wakes every waiter. The object's memory outlives the close, so that a
// thread that read the handle just before it was closed still finds a closed event, never
// freed memory.
bool event_close(event_t event);

// Lets the calling thread sleep for about `microseconds`, taking no processor meanwhile. Where
// the system sleeps no shorter than its timer tick (milliseconds), it returns at once instead.
void thread_pause(uint32_t microseconds);

using thread_routine = uint32_t (*)(void* parameter);

// Starts `routine(parameter)` at once on a thread whose stack is `stack_size` bytes (rounded up
// to the system's minimum; on Windows the size reserved, of which little is committed at first).
// On Linux every handled signal is blocked in the new thread.
// Null on failure, with the last error set.
thread_t thread_create(uint32_t stack_size, thread_routine routine, void* parameter, uint32_t* id);
// Waits until the thread's routine has returned: wait_object_0, wait_timeout or wait_failed.
// Any number of threads may wait, before or after the routine returns, while the handle is open.
uint32_t thread_wait(thread_t thread, uint32_t milliseconds);
// Gives the handle back; the thread itself goes on if it still runs.
bool thread_close(thread_t thread);
// Asked only for a thread that waits on an event and holds no lock. Windows ends it; the Linux
// layer leaves it to the end of the process rather than cancel it, and returns true.
bool thread_terminate(thread_t thread, uint32_t exit_code);

}  // namespace platform
