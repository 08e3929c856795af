// platform/windows/memory.cpp -- resident memory on Windows: the lock-memory privilege, physical
// pages (AllocateUserPhysicalPages into a MEM_PHYSICAL range), the working set, _aligned_malloc
// and VirtualLock.
#include "platform/memory.h"

#include <windows.h>

#include <malloc.h>

#include "platform/errors.h"
#include "platform/system.h"
#include "platform/windows/calls.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

HANDLE handle_of(process_t p) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(p)); }
HANDLE handle_of(token_t t) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(t)); }

privilege_id id_of(const LUID& luid) {
  return (uint64_t{static_cast<uint32_t>(luid.HighPart)} << 32) | luid.LowPart;
}

LUID luid_of(privilege_id id) {
  LUID luid;
  luid.LowPart = static_cast<DWORD>(id);
  luid.HighPart = static_cast<LONG>(id >> 32);
  return luid;
}

bool page_bytes(size_t pages, size_t* bytes) {
  const size_t page = get_system_info().page_size;
  if (pages > SIZE_MAX / page) return false;
  *bytes = pages * page;
  return true;
}

}  // namespace

process_t current_process() {
  return static_cast<process_t>(reinterpret_cast<uintptr_t>(GetCurrentProcess()));
}

bool process_token_open(process_t process, token_t* token) {
  HANDLE h = nullptr;
  if (!win::calls().open_process_token(handle_of(process), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &h)) {
    *token = token_t::none;
    return false;
  }
  *token = static_cast<token_t>(reinterpret_cast<uintptr_t>(h));
  return true;
}

bool token_close(token_t token) { return win::calls().close_handle(handle_of(token)) != 0; }

bool privilege_lookup(const char* name, privilege_id* id) {
  LUID luid{};
  if (!LookupPrivilegeValueW(nullptr, win::widen(name).c_str(), &luid)) return false;
  *id = id_of(luid);
  return true;
}

bool privilege_enable(token_t token, privilege_id id, size_t) {
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Luid = luid_of(id);
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // Succeeds for a token without the privilege too; the last error then says 1300.
  return AdjustTokenPrivileges(handle_of(token), FALSE, &wanted, 0, nullptr, nullptr) != 0;
}

void* physical_pages_allocate(process_t process, size_t* pages, uintptr_t* frames) {
  size_t bytes = 0;
  if (!frames || !page_bytes(*pages, &bytes)) {
    *pages = 0;
    set_last_error(error_invalid_parameter);
    return nullptr;
  }
  ULONG_PTR granted = *pages;
  if (!win::calls().allocate_user_physical_pages(handle_of(process), &granted,
                                                 reinterpret_cast<PULONG_PTR>(frames))) {
    *pages = 0;
    return nullptr;
  }
  *pages = granted;
  // The pages have no address until they are mapped into a range reserved for them.
  return win::calls().virtual_alloc(nullptr, bytes, MEM_RESERVE | MEM_PHYSICAL, PAGE_READWRITE);
}

bool physical_pages_map(void* range, size_t pages, const uintptr_t* frames) {
  if (!range) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  auto* array = const_cast<PULONG_PTR>(reinterpret_cast<const ULONG_PTR*>(frames));
  if (frames) return win::calls().map_user_physical_pages(range, pages, array) != 0;
  // Unmapping also gives the reserved range back: nothing maps into it again.
  const bool unmapped = win::calls().map_user_physical_pages(range, pages, nullptr) != 0;
  const bool released = win::calls().virtual_free(range, 0, MEM_RELEASE) != 0;
  return unmapped && released;
}

bool physical_pages_free(process_t process, size_t pages, const uintptr_t* frames) {
  if (pages == 0) return true;
  ULONG_PTR count = pages;
  auto* array = const_cast<PULONG_PTR>(reinterpret_cast<const ULONG_PTR*>(frames));
  return win::calls().free_user_physical_pages(handle_of(process), &count, array) != 0;
}

bool working_set_set(process_t process, size_t minimum, size_t maximum) {
  return SetProcessWorkingSetSize(handle_of(process), minimum, maximum) != 0;
}

void* aligned_allocate(size_t size, size_t alignment) {
  void* block = _aligned_malloc(size, alignment);
  if (!block) set_last_error(error_not_enough_memory);
  return block;
}

void aligned_free(void* block) { _aligned_free(block); }

bool memory_lock(void* block, size_t size) { return VirtualLock(block, size) != 0; }
bool memory_unlock(void* block, size_t size) { return VirtualUnlock(block, size) != 0; }

}  // namespace platform
