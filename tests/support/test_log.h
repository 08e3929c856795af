// tests/support/test_log.h -- the log's output collected for a test to read, from any thread.
#pragma once
#include <mutex>
#include <string>

#include "console/log.h"

namespace test_log {

// Never destroyed: reader threads of a server under test live until the process ends and may
// still write at exit.
inline std::mutex& lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}
inline std::string& collected() {
  static std::string& s = *new std::string;
  return s;
}
inline void sink(log_stream, const char* bytes, size_t length) {
  std::lock_guard<std::mutex> hold(lock());
  collected().append(bytes, length);
}

// Starts a capture afresh: what was collected is dropped and the log writes here from now on.
inline void start() {
  {
    std::lock_guard<std::mutex> hold(lock());
    collected().clear();
  }
  log_set_sink(sink);
}
// The log writes to its streams again; what was collected stays readable.
inline void stop() { log_set_sink(nullptr); }
inline std::string text() {
  std::lock_guard<std::mutex> hold(lock());
  return collected();
}

}  // namespace test_log
