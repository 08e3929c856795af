// platform/linux/memory.cpp -- resident memory on Linux: locked anonymous mappings, CAP_IPC_LOCK
// and RLIMIT_MEMLOCK as the right to lock memory, posix_memalign and mlock.
#include "platform/memory.h"

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/system.h"

namespace platform {
namespace {

constexpr uint32_t error_no_such_privilege = 1313;

struct privilege_row {
  const char* name;
  privilege_id capability;
};
// The privileges this system knows, by the capability that stands in for each.
constexpr privilege_row privileges[] = {
    {"SeLockMemoryPrivilege", CAP_IPC_LOCK},
};

// The process and its token carry no resource here: both are fixed non-zero values.
constexpr uintptr_t current_process_value = ~uintptr_t{0};
constexpr uintptr_t current_token_value = 1;

size_t system_page_size() { return get_system_info().page_size; }

bool page_count_fits(size_t pages, size_t* bytes) {
  size_t page = system_page_size();
  if (pages == 0 || pages > SIZE_MAX / page) return false;
  *bytes = pages * page;
  return true;
}

struct capability_sets {
  __user_cap_header_struct header;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
};

bool read_capabilities(capability_sets* sets) {
  std::memset(sets, 0, sizeof *sets);
  sets->header.version = _LINUX_CAPABILITY_VERSION_3;
  sets->header.pid = 0;
  return syscall(SYS_capget, &sets->header, sets->data) == 0;
}

bool capability_in(const uint32_t* set_words, privilege_id capability) {
  return (set_words[capability / 32] >> (capability % 32)) & 1u;
}

// Whether the capability is effective; one held but not effective is made effective, which is
// what enabling a privilege the token holds means.
bool capability_effective(privilege_id capability) {
  capability_sets sets;
  if (!read_capabilities(&sets)) return false;
  uint32_t effective[_LINUX_CAPABILITY_U32S_3] = {sets.data[0].effective, sets.data[1].effective};
  uint32_t permitted[_LINUX_CAPABILITY_U32S_3] = {sets.data[0].permitted, sets.data[1].permitted};
  if (capability_in(effective, capability)) return true;
  if (!capability_in(permitted, capability)) return false;
  sets.data[capability / 32].effective |= 1u << (capability % 32);
  return syscall(SYS_capset, &sets.header, sets.data) == 0;
}

// Bytes the process holds locked now (VmLck), 0 when it cannot be read.
size_t locked_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  unsigned long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmLck: %lu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return static_cast<size_t>(kib) * 1024;
}

bool lock_limit_holds(size_t bytes) {
  rlimit limit;
  if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY) return true;
  size_t held = locked_bytes();
  return bytes <= limit.rlim_cur && held <= limit.rlim_cur - bytes;
}

void* map_from_pool(size_t bytes, size_t huge_page) {
  if (huge_page == 0 || bytes % huge_page != 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// An anonymous mapping aligned to `alignment`, advised for transparent huge pages and faulted in.
// The advice must come before the pages are touched, so population follows it here rather than
// come with the mapping (MAP_POPULATE would fault in small pages first).
void* map_advised(size_t bytes, size_t alignment) {
  if (alignment < system_page_size()) alignment = system_page_size();
  size_t span = bytes + alignment;
  if (span < bytes) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t{alignment} - 1);
  if (aligned > start) munmap(p, aligned - start);
  size_t tail = start + span - (aligned + bytes);
  if (tail) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  void* block = reinterpret_cast<void*>(aligned);
  // Transparent huge pages may be switched off; the block is good without them.
  (void)madvise(block, bytes, MADV_HUGEPAGE);
  // Older kernels lack MADV_POPULATE_WRITE (EINVAL): the lock that follows faults the pages in.
  if (madvise(block, bytes, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) {
    int e = errno;
    munmap(block, bytes);
    errno = e;
    return nullptr;
  }
  return block;
}

}  // namespace

process_t current_process() { return static_cast<process_t>(current_process_value); }

bool process_token_open(process_t process, token_t* token) {
  if (process == process_t::none) {
    *token = token_t::none;
    set_last_error(error_invalid_handle);
    return false;
  }
  *token = static_cast<token_t>(current_token_value);
  return true;
}

bool token_close(token_t token) { return token != token_t::none; }

bool privilege_lookup(const char* name, privilege_id* id) {
  for (const privilege_row& row : privileges) {
    if (name && std::strcmp(row.name, name) == 0) {
      *id = row.capability;
      return true;
    }
  }
  set_last_error(error_no_such_privilege);
  return false;
}

bool privilege_enable(token_t token, privilege_id id, size_t lock_bytes) {
  if (token == token_t::none) {
    set_last_error(error_invalid_handle);
    return false;
  }
  if (id != CAP_IPC_LOCK) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  bool granted = capability_effective(CAP_IPC_LOCK) || lock_limit_holds(lock_bytes);
  set_last_error(granted ? error_success : error_not_all_assigned);
  return true;
}

void* physical_pages_allocate(process_t, size_t* pages, uintptr_t* frames) {
  size_t wanted = *pages;
  *pages = 0;
  size_t bytes = 0;
  if (!frames || !page_count_fits(wanted, &bytes)) {
    set_last_error(error_invalid_parameter);
    return nullptr;
  }
  size_t huge_page = large_page_minimum();
  void* block = map_from_pool(bytes, huge_page);
  if (!block) block = map_advised(bytes, huge_page);
  if (!block) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  size_t page = system_page_size();
  for (size_t i = 0; i < wanted; ++i) frames[i] = reinterpret_cast<uintptr_t>(block) + i * page;
  *pages = wanted;
  return block;
}

bool physical_pages_map(void* range, size_t pages, const uintptr_t* frames) {
  size_t bytes = 0;
  if (!range || !page_count_fits(pages, &bytes)) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  int r = frames ? mlock(range, bytes) : munlock(range, bytes);
  if (r != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  return true;
}

bool physical_pages_free(process_t, size_t pages, const uintptr_t* frames) {
  size_t bytes = 0;
  if (!frames || pages == 0) return true;
  if (!page_count_fits(pages, &bytes)) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  if (munmap(reinterpret_cast<void*>(frames[0]), bytes) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  return true;
}

bool working_set_set(process_t, size_t, size_t maximum) {
  rlimit limit;
  if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= maximum) return true;
  rlim_t raised = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= maximum
                      ? static_cast<rlim_t>(maximum)
                      : limit.rlim_max;
  if (raised <= limit.rlim_cur) return true;
  limit.rlim_cur = raised;
  if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  return true;
}

void* aligned_allocate(size_t size, size_t alignment) {
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* block = nullptr;
  int r = posix_memalign(&block, alignment, size);
  if (r != 0) {
    set_last_error_from_errno(r);
    return nullptr;
  }
  return block;
}

void aligned_free(void* block) { std::free(block); }

bool memory_lock(void* block, size_t size) {
  if (mlock(block, size) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  return true;
}

bool memory_unlock(void* block, size_t size) {
  if (munlock(block, size) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  return true;
}

}  // namespace platform
