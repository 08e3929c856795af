// platform/linux/errors.cpp -- the thread's last error, and errno mapped to the codes callers compare.
#include "platform/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/errno_map.h"

namespace platform {
namespace {
thread_local uint32_t last_error_ = 0;
}

uint32_t last_error() { return last_error_; }
void set_last_error(uint32_t code) { last_error_ = code; }

uint32_t set_last_error_from_errno(int e) {
  last_error_ = system_code_from_errno(e);
  return last_error_;
}

bool error_text(uint32_t code, char* buffer, uint32_t size) {
  int e = 0;
  if (code == 0) {
    e = 0;
  } else if (!errno_from_code(code, &e)) {
    return false;
  }
  char text[256];
  const char* message = strerror_r(e, text, sizeof text);
  int n = std::snprintf(buffer, size, "%s\r\n", message);
  return n > 0 && static_cast<uint32_t>(n) < size;
}

}  // namespace platform
