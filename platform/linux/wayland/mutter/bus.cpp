// platform/linux/wayland/mutter/bus.cpp -- the session bus through sd-bus.
#include "platform/linux/wayland/mutter/bus.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace platform::mutter {
namespace {

// A desktop that answers at all answers set-up calls within this; a hung one must not hold the
// server's start for the library's default of 25 s.
constexpr uint64_t call_timeout_us = 3'000'000;
// How long a write may wait for mutter to read: only a desktop that has stopped reading keeps the
// socket full that long, and every reader thread would wait behind it.
constexpr std::chrono::milliseconds flush_limit{2000};

void note(char* why, size_t why_size, const sd_bus_error* e, int r) {
  if (!why || why_size == 0) return;
  if (e && sd_bus_error_is_set(e)) {
    std::snprintf(why, why_size, "%.80s", e->message ? e->message : e->name);
  } else {
    std::snprintf(why, why_size, "%.80s", std::strerror(-r));
  }
}

int new_call(sd_bus* bus, sd_bus_message** m, const char* destination, const char* object,
             const char* interface, const char* member, const char* types, va_list args) {
  int r = sd_bus_message_new_method_call(bus, m, destination, object, interface, member);
  if (r < 0) return r;
  if (types && *types) {
    r = sd_bus_message_appendv(*m, types, args);
    if (r < 0) {
      sd_bus_message_unref(*m);
      *m = nullptr;
    }
  }
  return r;
}

}  // namespace

sd_bus* open_session_bus(char* why, size_t why_size) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    std::snprintf(why, why_size, "no session bus (%.60s)", std::strerror(-r));
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, call_timeout_us);
  return bus;
}

int name_has_owner(sd_bus* bus, const char* name) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &e, &reply, "s", name);
  int has = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  return r < 0 ? r : (has ? 1 : 0);
}

int call_for_path(sd_bus* bus, const char* destination, const char* object, const char* interface,
                  const char* member, char* path, char* why, size_t why_size, const char* types, ...) {
  sd_bus_message* m = nullptr;
  va_list args;
  va_start(args, types);
  int r = new_call(bus, &m, destination, object, interface, member, types, args);
  va_end(args);
  if (r < 0) {
    note(why, why_size, nullptr, r);
    return r;
  }
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, m, 0, &e, &reply);
  const char* answer = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "o", &answer);
  if (r >= 0 && std::strlen(answer) >= path_size) r = -ENAMETOOLONG;
  if (r >= 0) {
    std::memcpy(path, answer, std::strlen(answer) + 1);
  } else {
    note(why, why_size, &e, r);
  }
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_error_free(&e);
  return r < 0 ? r : 0;
}

int call_void(sd_bus* bus, const char* destination, const char* object, const char* interface,
              const char* member, char* why, size_t why_size) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, destination, object, interface, member, &e, nullptr, "");
  if (r < 0) note(why, why_size, &e, r);
  sd_bus_error_free(&e);
  return r < 0 ? r : 0;
}

int send_oneway(sd_bus* bus, const char* destination, const char* object, const char* interface,
                const char* member, const char* types, ...) {
  sd_bus_message* m = nullptr;
  va_list args;
  va_start(args, types);
  int r = new_call(bus, &m, destination, object, interface, member, types, args);
  va_end(args);
  if (r < 0) return r;
  r = sd_bus_message_set_expect_reply(m, 0);
  if (r >= 0) r = sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
  return r < 0 ? r : 0;
}

int flush(sd_bus* bus) {
  auto deadline = std::chrono::steady_clock::now() + flush_limit;
  for (;;) {
    // Writes what is queued, and takes in (and drops: nothing is dispatched) what came.
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r > 0) continue;
    int events = sd_bus_get_events(bus);
    if (events < 0) return events;
    if (!(events & POLLOUT)) return 0;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return -ETIMEDOUT;
    r = sd_bus_wait(bus, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count());
    if (r < 0) return r;
  }
}

}  // namespace platform::mutter
