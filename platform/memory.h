// platform/memory.h -- memory that stays resident: pages that are never paged out, the right to
// lock memory, the lock limit, aligned blocks and page locking.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// Opaque values; neither names a resource that must be given back.
enum class process_t : uintptr_t { none = 0 };
enum class token_t : uintptr_t { none = 0 };
// Names one privilege of the system, as the lookup found it.
using privilege_id = uint64_t;

// The calling process.
process_t current_process();
// The process's access token, with the rights to adjust its privileges and to query them.
// false (last error set) when it cannot be had; `*token` is then none.
bool process_token_open(process_t process, token_t* token);
// Closes a token that process_token_open gave.
bool token_close(token_t token);

// The system's identifier of the privilege called `name` ("SeLockMemoryPrivilege" is the right
// to lock memory). false, with the last error set, when the system does not know the name.
bool privilege_lookup(const char* name, privilege_id* id);
// Enables privilege `id` on `token`. The call succeeds for any valid token; whether the privilege
// was granted shows in the last error: 0 when it was, error_not_all_assigned when the token
// lacks it. For the right to lock memory, `lock_bytes` is the block it is wanted for: a
// locked-memory limit that holds it (besides what the process has locked already) grants it.
// false (last error set) when the call itself fails.
bool privilege_enable(token_t token, privilege_id id, size_t lock_bytes);

// Pages that are never paged out. Allocating asks for `*pages` pages of the system page size;
// `frames` (room for `*pages` entries) receives one entry per page, and `*pages` the number
// granted. Returns the address range the pages are to be mapped at. On Windows these are physical
// pages and a range reserved for them; on Linux one mapping (from the huge-page pool where the
// system keeps one, else advised for transparent huge pages), and the range is that mapping.
// Null (last error set) on failure; `*pages` then holds the pages obtained all the same (0 or
// more), which the caller gives back with physical_pages_free.
void* physical_pages_allocate(process_t process, size_t* pages, uintptr_t* frames);
// Maps the `pages` pages named by `frames` at `range` (from physical_pages_allocate), resident;
// on Linux that is locking them, faulting them in. With `frames` null, undoes it: unmaps them
// and gives the range back (Linux: unlocks them). false (last error set) on failure.
bool physical_pages_map(void* range, size_t pages, const uintptr_t* frames);
// Gives back `pages` pages named by `frames`; nothing to do for 0 pages.
bool physical_pages_free(process_t process, size_t pages, const uintptr_t* frames);

// Raises the limit of memory the process may lock towards `maximum` bytes, as far as the system
// lets it (on this system, the soft locked-memory limit, up to the hard one); a limit already that
// high is kept. `minimum` is what the caller wants kept resident at least. false (last error set)
// when the limit cannot be read or changed.
bool working_set_set(process_t process, size_t minimum, size_t maximum);

// A block of `size` bytes aligned to `alignment` (a power of two); null (last error set) on failure.
void* aligned_allocate(size_t size, size_t alignment);
void aligned_free(void* block);

// Locks the pages of [block, block + size) in memory, or unlocks them. false (last error set) on failure.
bool memory_lock(void* block, size_t size);
bool memory_unlock(void* block, size_t size);

}  // namespace platform
