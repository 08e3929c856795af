// platform/linux/desktop/process_image.h -- a process's executable path, from /proc.
#pragma once

#include <cstdint>

namespace platform {

// desktop_backend::process_image_path for Linux: the target of /proc/PID/exe.
uint32_t linux_process_image_path(uint32_t pid, char* path, uint32_t size);

}  // namespace platform
