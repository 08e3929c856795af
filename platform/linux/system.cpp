// platform/linux/system.cpp -- system facts from sysconf and /proc.
#include "platform/system.h"

#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {
// The release whose behaviour the layer stands in for: 10.0.
constexpr unsigned stands_in_major = 10;
constexpr unsigned stands_in_minor = 0;
constexpr unsigned stands_in_service_pack = 0;
constexpr const char* process_locale = "bg_BG.UTF-8";
}  // namespace

bool version_at_least(unsigned major, unsigned minor, unsigned service_pack_major) {
  if (stands_in_major != major) return stands_in_major > major;
  if (stands_in_minor != minor) return stands_in_minor > minor;
  return stands_in_service_pack >= service_pack_major;
}

void set_process_locale() { (void)std::setlocale(LC_ALL, process_locale); }

system_info get_system_info() {
  long page = sysconf(_SC_PAGESIZE);
  return {page > 0 ? static_cast<uint32_t>(page) : 4096u, 65536u};
}

uint32_t large_page_minimum() {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return 0;
  char line[256];
  unsigned long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "Hugepagesize: %lu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return static_cast<uint32_t>(kib * 1024);
}

void raise_priority() {
  // The high priority class: a lower nice value, where the process is allowed one.
  (void)setpriority(PRIO_PROCESS, 0, -10);
}

}  // namespace platform
