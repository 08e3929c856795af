// tests/server_ram_test.cpp -- the locked buffer block: the lines and the block of each path, with
// and without the right to lock memory, release, and the failures of the allocation.
#include "server/q_ram.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <tuple>

#include "console/log.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/system.h"

namespace {

std::string captured_err;
std::string captured_out;

void capture(log_stream stream, const char* bytes, size_t length) {
  (stream == log_stream::err ? captured_err : captured_out).append(bytes, length);
}

struct capture_scope {
  capture_scope() {
    captured_err.clear();
    captured_out.clear();
    log_set_sink(capture);
  }
  ~capture_scope() { log_set_sink(nullptr); }
};

unsigned long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  unsigned long kib = 0;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0 && std::sscanf(line + n, " %lu", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

bool system_has_large_pages() { return platform::large_page_minimum() != 0; }
unsigned unit_mib() {
  uint32_t minimum = platform::large_page_minimum();
  return (minimum ? minimum : default_large_page_unit) >> 20;
}

void drop_lock_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  uint32_t bit = 1u << (CAP_IPC_LOCK % 32);
  data[CAP_IPC_LOCK / 32].effective &= ~bit;
  data[CAP_IPC_LOCK / 32].permitted &= ~bit;
  data[CAP_IPC_LOCK / 32].inheritable &= ~bit;
  (void)syscall(SYS_capset, &header, data);
}

// The account a case runs as, set up in a forked child so that this process keeps its rights.
struct account {
  bool lock_capability;     // CAP_IPC_LOCK kept
  bool set_lock_limit;      // RLIMIT_MEMLOCK set to soft and hard below
  rlim_t soft, hard;
  rlim_t address_space_extra;  // when not 0, RLIMIT_AS = what the child maps now plus this
  bool dirty_heap;          // the heap hands out reused, non-zero memory (no mmap for blocks)
};

constexpr rlim_t mib = 1024 * 1024;

struct child_report {
  int32_t result;
  bool awe, locked, all_zero;
  uintptr_t base;
  uint32_t size;
};

struct outcome {
  child_report report{};
  std::string err;
};

void write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length) {
    ssize_t n = write(fd, p, length);
    if (n <= 0) return;
    p += n;
    length -= static_cast<size_t>(n);
  }
}

// Runs allocate(units) as `who` in a child; reports the result, the record and the block.
outcome allocate_as(const account& who, uint32_t units) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (!who.lock_capability) drop_lock_capability();
    if (who.set_lock_limit) {
      // Only the hard limit's owner may raise it: the limits asked for are kept within it.
      rlimit limit;
      getrlimit(RLIMIT_MEMLOCK, &limit);
      if (limit.rlim_max != RLIM_INFINITY) {
        limit.rlim_cur = std::min(who.soft, limit.rlim_max);
        limit.rlim_max = std::min(who.hard, limit.rlim_max);
      } else {
        limit = {who.soft, who.hard};
      }
      if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) _exit(3);
    }
    if (who.dirty_heap) {
      mallopt(M_MMAP_MAX, 0);
      mallopt(M_TRIM_THRESHOLD, 1 << 30);
      size_t dirty = (size_t{units} + 2) * 2 * default_large_page_unit;
      void* p = std::malloc(dirty);
      if (p) std::memset(p, 0xA5, dirty);
      asm volatile("" : : "r"(p) : "memory");  // keeps the stores: the block is freed unread
      std::free(p);
    }
    if (who.address_space_extra) {
      rlim_t now = status_kib("VmSize:") * 1024;
      rlimit limit{now + who.address_space_extra, now + who.address_space_extra};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
    }
    Q_RAM ram;
    ram.init();
    ram.verbose = true;
    child_report report{};
    {
      capture_scope scope;
      report.result = ram.allocate(units);
    }
    report.awe = ram.awe;
    report.locked = ram.locked;
    report.base = reinterpret_cast<uintptr_t>(ram.base);
    report.size = ram.size;
    report.all_zero = true;
    for (uint32_t i = 0; ram.base && i < ram.size; ++i) report.all_zero &= ram.base[i] == 0;
    write_all(fds[1], &report, sizeof report);
    write_all(fds[1], captured_err.data(), captured_err.size());
    _exit(0);
  }
  close(fds[1]);
  outcome got;
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child set-up failed: " << status;
  if (bytes.size() >= sizeof got.report) {
    std::memcpy(&got.report, bytes.data(), sizeof got.report);
    got.err = bytes.substr(sizeof got.report);
  }
  return got;
}

std::string hex_of(uintptr_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08jx", static_cast<uintmax_t>(address));
  return text;
}

std::string page_size_part() {
  char text[64];
  std::snprintf(text, sizeof text, ":: page size %3u MB  ", unit_mib());
  return text;
}

auto fields_of(const Q_RAM& r) {
  return std::make_tuple(r.awe, r.locked, r.pages_wanted, r.pages, r.pfn_bytes, r.aPFNs, r.process,
                         r.token, r.verbose, r.page_size, r.granularity, r.units, r.unit, r.size,
                         r.base);
}

bool own_account_may_lock() {
  platform::token_t token = platform::token_t::none;
  platform::privilege_id id = 0;
  return platform::process_token_open(platform::current_process(), &token) &&
         platform::privilege_lookup("SeLockMemoryPrivilege", &id) &&
         platform::privilege_enable(token, id, default_large_page_unit) && platform::last_error() == 0;
}

enum class path { physical, heap_locked, heap_unlocked };

struct path_case {
  const char* name;
  account who;
  path expected;  // where the system has large pages; without them, physical becomes heap_locked
};

const path_case path_cases[] = {
    // The account the tests run as, when it has the right (root with CAP_IPC_LOCK here).
    {"own_account", {true, false, 0, 0, 0, false}, path::physical},
    // No capability, and a lock limit the block fits in (kept within the hard limit, 8 MiB
    // here): the limit is the right.
    {"limit_holds_block", {false, true, 64 * mib, 64 * mib, 0, false}, path::physical},
    // No right, but the hard limit lets the working set be raised: a locked heap block, cleared.
    {"no_right_raisable_limit", {false, true, 0, 64 * mib, 0, true}, path::heap_locked},
    // No right and no room to lock at all: the block is used unlocked and left as it came.
    {"no_right_no_limit", {false, true, 0, 0, 0, true}, path::heap_unlocked},
};

class ram_path : public testing::TestWithParam<path_case> {};

TEST_P(ram_path, prints_the_lines_of_its_path_and_holds_the_block) {
  const path_case& c = GetParam();
  rlimit lock_limit;
  getrlimit(RLIMIT_MEMLOCK, &lock_limit);
  if (c.who.hard != 0 && lock_limit.rlim_max < 2 * (rlim_t{unit_mib()} << 20))
    GTEST_SKIP() << "the hard locked-memory limit leaves no room for one unit";
  if (c.who.lock_capability && !c.who.set_lock_limit && !own_account_may_lock())
    GTEST_SKIP() << "this account lacks the right to lock memory; the other cases cover that";
  path expected = c.expected;
  if (expected == path::physical && !system_has_large_pages()) expected = path::heap_locked;

  outcome got = allocate_as(c.who, 1);
  EXPECT_EQ(got.report.result, 0);
  EXPECT_NE(got.report.base, 0u);
  EXPECT_EQ(got.report.size, unit_mib() << 20);
  EXPECT_EQ(got.report.base % (uintptr_t{unit_mib()} << 20), 0u) << "block aligned to the unit";
  const std::string address = hex_of(got.report.base);
  char align[96];
  switch (expected) {
    case path::physical:
      std::snprintf(align, sizeof align, ":: AWE %9u MB physical RAM at: %s\n", unit_mib(),
                    address.c_str());
      // The page-size part stays open: the next message continues that line.
      EXPECT_EQ(got.err, align + page_size_part());
      EXPECT_TRUE(got.report.awe);
      EXPECT_FALSE(got.report.locked);
      EXPECT_TRUE(got.report.all_zero);
      break;
    case path::heap_locked:
      std::snprintf(align, sizeof align, ":: align %4u MB RAM at: %s [LOCKED]\n", unit_mib(),
                    address.c_str());
      EXPECT_EQ(got.err, page_size_part() + align);
      EXPECT_FALSE(got.report.awe);
      EXPECT_TRUE(got.report.locked);
      EXPECT_TRUE(got.report.all_zero) << "a locked block is cleared, even on reused heap memory";
      break;
    case path::heap_unlocked:
      std::snprintf(align, sizeof align, ":: align %4u MB RAM at: %s \n", unit_mib(),
                    address.c_str());
      EXPECT_EQ(got.err, page_size_part() + align);
      EXPECT_FALSE(got.report.awe);
      EXPECT_FALSE(got.report.locked);
      EXPECT_FALSE(got.report.all_zero) << "an unlocked block is left as the heap gave it";
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(accounts, ram_path, testing::ValuesIn(path_cases),
                         [](const testing::TestParamInfo<path_case>& info) { return info.param.name; });

TEST(ram, heap_failure_without_the_right_reports_and_returns_minus_one) {
  // 100 units cannot be mapped within 64 MiB more address space.
  outcome got = allocate_as({false, true, 0, 0, 64 * mib, false}, 100);
  EXPECT_EQ(got.report.result, -1);
  EXPECT_EQ(got.report.base, 0u);
  char align[96];
  std::snprintf(align, sizeof align, ":: align %4u MB RAM at: 0x00000000 \n", 100 * unit_mib());
  EXPECT_EQ(got.err, page_size_part() + align +
                         "!! _aligned_malloc() failed to allocate RAM!\n"
                         "   ^ERROR: 8, Cannot allocate memory\r\n");
}

TEST(ram, physical_failure_gives_everything_back_then_the_heap_fails_too) {
  if (!system_has_large_pages()) GTEST_SKIP() << "no large pages: no physical-page attempt";
  outcome got = allocate_as({true, false, 0, 0, 64 * mib, false}, 100);
  EXPECT_EQ(got.report.result, -1);
  EXPECT_FALSE(got.report.awe);
  const unsigned mb = 100 * unit_mib();
  const size_t pages = (size_t{mb} << 20) / platform::get_system_info().page_size;
  char head[512];
  std::snprintf(head, sizeof head,
                ":: AWE         0 MB physical RAM at: 0x00000000\n"
                "\n"
                "Memory to request for PFN array\t%8zu KB\taPFNs \\[0x[0-9a-f]{8,}\\]\n"
                "Requested number of pages\t%8zu\tRequested %5u MB\n"
                "Received  number of pages\t       0\tReceived      0 MB\n"
                "AllocateUserPhysicalPages\t\\[FAILED\\]\tpage size %5u bytes\n"
                "MapUserPhysicalPages\t\t\\[FAILED\\]\n"
                "\n"
                "!! Failed to allocate physical RAM, the feature will be disabled!\n"
                "   \\^ERROR: 8, Cannot allocate memory\r\n",
                pages * sizeof(uintptr_t) >> 10, pages, mb, platform::get_system_info().page_size);
  char tail[256];
  std::snprintf(tail, sizeof tail,
                ":: page size %3u MB  :: align %4u MB RAM at: 0x00000000 \n"
                "!! _aligned_malloc\\(\\) failed to allocate RAM!\n"
                "   \\^ERROR: 8, Cannot allocate memory\r\n",
                unit_mib(), mb);
  EXPECT_TRUE(std::regex_match(got.err, std::regex(std::string(head) + tail))) << got.err;
}

TEST(ram, a_block_of_four_gib_or_more_is_refused) {
  // Its size does not fit the record's 32 bits; handing out the wrapped size would be a short block.
  Q_RAM ram;
  ram.init();
  ram.verbose = true;
  const uint32_t units = static_cast<uint32_t>((uint64_t{1} << 32) / ram.unit);
  capture_scope scope;
  EXPECT_EQ(ram.allocate(units), -1);
  EXPECT_EQ(ram.base, nullptr);
  EXPECT_FALSE(ram.awe);
  char expected[160];
  std::snprintf(expected, sizeof expected, ":: page size %3u MB  :: align 4096 MB RAM at: 0x00000000 \n",
                unit_mib());
  EXPECT_EQ(captured_err, std::string(expected) +
                              "!! _aligned_malloc() failed to allocate RAM!\n"
                              "   ^ERROR: 8, Cannot allocate memory\r\n");
}

TEST(ram, init_takes_the_unit_and_page_facts_from_the_system) {
  Q_RAM ram;
  std::memset(static_cast<void*>(&ram), 0x5A, sizeof ram);
  ram.init();
  EXPECT_EQ(ram.unit, unit_mib() << 20);
  EXPECT_EQ(ram.awe, system_has_large_pages());
  EXPECT_EQ(ram.page_size, platform::get_system_info().page_size);
  EXPECT_EQ(ram.granularity, 65536u);
  EXPECT_EQ(ram.base, nullptr);
  EXPECT_EQ(ram.aPFNs, nullptr);
  EXPECT_FALSE(ram.verbose);
  EXPECT_EQ(ram.units, 0u);
}

TEST(ram, release_without_a_block_returns_minus_one_and_changes_nothing) {
  Q_RAM ram;
  ram.init();
  const auto before = fields_of(ram);
  EXPECT_EQ(ram.release(), -1);
  EXPECT_TRUE(fields_of(ram) == before);
}

TEST(ram, release_twice_frees_once) {
  Q_RAM ram;
  ram.init();
  const unsigned long locked_before = status_kib("VmLck:");
  {
    capture_scope quiet;
    ASSERT_EQ(ram.allocate(2), 0);
  }
  const bool resident = ram.awe || ram.locked;
  if (resident) {
    EXPECT_GE(status_kib("VmLck:"), locked_before + (2 * ram.unit >> 10));
  }
  EXPECT_EQ(ram.release(), 0);
  EXPECT_EQ(ram.base, nullptr);
  EXPECT_EQ(ram.aPFNs, nullptr);
  EXPECT_EQ(status_kib("VmLck:"), locked_before);
  EXPECT_EQ(ram.release(), -1);
  EXPECT_EQ(status_kib("VmLck:"), locked_before);
}

TEST(ram, release_and_clear_leaves_a_zeroed_record) {
  Q_RAM ram;
  ram.init();
  {
    capture_scope quiet;
    ASSERT_EQ(ram.allocate(1), 0);
  }
  ram.release_and_clear();
  EXPECT_TRUE(fields_of(ram) == fields_of(Q_RAM{}));
}

}  // namespace
