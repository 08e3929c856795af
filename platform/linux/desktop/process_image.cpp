// platform/linux/desktop/process_image.cpp -- a process's executable path, from /proc.
#include "platform/linux/desktop/process_image.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

uint32_t linux_process_image_path(uint32_t pid, char* path, uint32_t size) {
  if (size == 0) return 0;
  path[0] = 0;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
  ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) {
    path[0] = 0;
    return 0;
  }
  path[n] = 0;
  return static_cast<uint32_t>(n);
}

}  // namespace platform
