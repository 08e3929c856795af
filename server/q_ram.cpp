// server/q_ram.cpp -- the locked buffer block: physical pages where the process may lock them,
// else a locked, cleared heap block aligned to the large-page unit.
#include "server/q_ram.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "console/log.h"
#include "platform/errors.h"
#include "platform/system.h"

namespace {

constexpr const char* lock_memory_privilege = "SeLockMemoryPrivilege";

// Heap-path working set: the block plus this many units of headroom.
constexpr size_t working_set_headroom_units = 8;

constexpr const char* physical_failed_text =
    "!! Failed to allocate physical RAM, the feature will be disabled!";
constexpr const char* heap_failed_text = "!! _aligned_malloc() failed to allocate RAM!";

// Addresses are printed at least 8 hex digits wide and in full where they need more.
constexpr const char* page_size_format = ":: page size %3d MB  ";
constexpr const char* align_format = ":: align %4u MB RAM at: 0x%08" PRIxPTR " %s\n";
constexpr const char* locked_mark = "[LOCKED]";
constexpr const char* awe_format = ":: AWE %9u MB physical RAM at: 0x%08" PRIxPTR "\n";
constexpr const char* pfn_array_format =
    "Memory to request for PFN array\t%8zu KB\taPFNs [0x%08" PRIxPTR "]\n";
constexpr const char* requested_format = "Requested number of pages\t%8zu\tRequested %5u MB\n";
constexpr const char* received_format = "Received  number of pages\t%8zu\tReceived  %5u MB\n";
constexpr const char* allocated_format = "AllocateUserPhysicalPages\t%8s\tpage size %5u bytes\n";
constexpr const char* mapped_format = "MapUserPhysicalPages\t\t%8s\n";
constexpr const char* ok_mark = "[OK]";
constexpr const char* failed_mark = "[FAILED]";

// The large-page unit: the system's minimum, or the default when it reports none.
uint32_t large_page_unit(bool* reported) {
  uint32_t minimum = platform::large_page_minimum();
  *reported = minimum != 0;
  return minimum ? minimum : default_large_page_unit;
}

unsigned whole_mib(uint64_t bytes) { return static_cast<unsigned>(bytes >> 20); }

uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

void Q_RAM::init() {
  *this = Q_RAM{};
  unit = large_page_unit(&awe);
  platform::system_info info = platform::get_system_info();
  page_size = info.page_size;
  granularity = info.granularity;
}

int32_t Q_RAM::allocate(uint32_t requested_units) {
  units = requested_units;
  awe = false;
  unit = large_page_unit(&awe);

  // A block of 4 GiB or more has no 32-bit size: it is refused like a failed allocation rather
  // than handed out short.
  const uint64_t wanted = uint64_t{units} * unit;
  const bool size_fits = wanted <= UINT32_MAX;
  size = size_fits ? static_cast<uint32_t>(wanted) : 0;
  if (!size_fits) awe = false;

  process = platform::current_process();
  (void)platform::process_token_open(process, &token);

  if (awe) {
    awe = enable_lock_privilege(token) == 0 && platform::last_error() == platform::error_success;
    close_token();
    if (awe) base = allocate_physical(size);
    if (awe && !base) {
      awe = false;
      if (verbose) log_err("\n");
      report_error_to(log_stream::err, platform::last_error(), physical_failed_text);
    }
  }

  close_token();
  if (verbose) log_err(page_size_format, static_cast<int>(unit >> 20));

  if (!awe) {
    if (size_fits) {
      const size_t working_set = size_t{size} + working_set_headroom_units * unit;
      (void)platform::working_set_set(process, working_set, working_set);
      base = static_cast<uint8_t*>(platform::aligned_allocate(size, unit));
      locked = base && platform::memory_lock(base, size);
    } else {
      platform::set_last_error(platform::error_not_enough_memory);
    }
    if (verbose) log_err(align_format, whole_mib(wanted), address_of(base), locked ? locked_mark : "");
    // An unlocked block is left as the allocator returned it.
    if (locked) std::memset(base, 0, size);
  }

  if (base) return 0;
  report_error_to(log_stream::err, platform::last_error(), heap_failed_text);
  return -1;
}

uint8_t* Q_RAM::allocate_physical(size_t bytes) {
  const size_t system_page = platform::get_system_info().page_size;
  pages_wanted = pages = bytes / system_page;
  // One pointer-sized entry per page: that is what the allocation writes into the array.
  pfn_bytes = static_cast<uint32_t>(sizeof(uintptr_t) * pages_wanted);
  aPFNs = static_cast<uintptr_t*>(std::malloc(pfn_bytes));

  bool allocated = false;
  bool mapped = false;
  uint8_t* range = nullptr;
  if (aPFNs) {
    range = static_cast<uint8_t*>(platform::physical_pages_allocate(process, &pages, aPFNs));
    allocated = range != nullptr;
    if (range) mapped = platform::physical_pages_map(range, pages, aPFNs);
  } else {
    pages = 0;
    platform::set_last_error(platform::error_not_enough_memory);
  }

  if (!(allocated && mapped) || verbose)
    log_err(awe_format, whole_mib(uint64_t{pages} * system_page), address_of(range));
  if (allocated && mapped && pages >= pages_wanted) return range;

  log_err("\n");
  log_err(pfn_array_format, size_t{pfn_bytes} >> 10, address_of(aPFNs));
  log_err(requested_format, pages_wanted, whole_mib(uint64_t{pages_wanted} * system_page));
  log_err(received_format, pages, whole_mib(uint64_t{pages} * system_page));
  log_err(allocated_format, allocated ? ok_mark : failed_mark, static_cast<unsigned>(system_page));
  log_err(mapped_format, mapped ? ok_mark : failed_mark);

  // Give back whatever was obtained; the cause of the failure stays the last error.
  const uint32_t cause = platform::last_error();
  if (range) (void)platform::physical_pages_map(range, pages, nullptr);
  if (aPFNs) {
    (void)platform::physical_pages_free(process, pages, aPFNs);
    std::free(aPFNs);
  }
  aPFNs = nullptr;
  platform::set_last_error(cause);
  return nullptr;
}

// The token serves the privilege step alone: a handle kept open for the life of the process
// would be one more for nothing. The last error is left as the step set it.
void Q_RAM::close_token() {
  if (token == platform::token_t::none) return;
  const uint32_t cause = platform::last_error();
  (void)platform::token_close(token);
  token = platform::token_t::none;
  platform::set_last_error(cause);
}

int32_t Q_RAM::enable_lock_privilege(platform::token_t token) {
  platform::privilege_id id = 0;
  if (!platform::privilege_lookup(lock_memory_privilege, &id)) return -1;
  if (!platform::privilege_enable(token, id, size)) return static_cast<int32_t>(platform::last_error());
  return 0;
}

int32_t Q_RAM::release() {
  if (!base) return -1;
  size = unit * units;
  if (awe || locked) std::memset(base, 0, size);
  if (awe) {
    (void)platform::physical_pages_map(base, pages, nullptr);
    (void)platform::physical_pages_free(process, pages, aPFNs);
    std::free(aPFNs);
    aPFNs = nullptr;
    base = nullptr;
    return 0;
  }
  if (locked) (void)platform::memory_unlock(base, size);
  locked = false;
  platform::aligned_free(base);
  base = nullptr;
  return 0;
}

void Q_RAM::release_and_clear() {
  (void)release();
  *this = Q_RAM{};
}
