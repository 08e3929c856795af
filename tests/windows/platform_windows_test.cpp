// The Windows backend's own choices, where Wine cannot show their effect (the thread stack
// reservation, physical pages, the keep-alive options, the receive bound after the upgrade):
// the system calls are replaced by recorders that check what the layer asks for. And what Wine
// does show: events, error texts, the version test, page sizes.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/interfaces.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/windows/calls.h"

namespace {

using platform::win::calls;
using platform::win::system_calls_of_windows;

// What the recorders saw, and what they answer.
struct record {
  std::vector<std::string> calls;
  SIZE_T stack = 0;
  DWORD creation_flags = 0;
  ULONG_PTR pages_granted = 0;
  bool reserve_fails = false;
  std::vector<unsigned char> range = std::vector<unsigned char>(64);
  struct option {
    int level;
    int name;
    int value;
  };
  std::vector<option> options;
  bool console = true;           // standard input is a console, in this mode
  DWORD console_mode = 0;
  bool start_suspended = false;  // the next thread is made suspended, its handle kept here
  HANDLE suspended = nullptr;
};
record seen;

std::string text(const char* format, unsigned long long a, unsigned long long b = 0,
                 unsigned long long c = 0) {
  char line[160];
  std::snprintf(line, sizeof line, format, a, b, c);
  return line;
}

HANDLE WINAPI recorded_create_thread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack,
                                     LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD flags,
                                     LPDWORD id) {
  seen.stack = stack;
  seen.creation_flags = flags;
  if (!seen.start_suspended) return CreateThread(attributes, stack, routine, parameter, flags, id);
  HANDLE made = CreateThread(attributes, stack, routine, parameter, flags | CREATE_SUSPENDED, id);
  if (made) (void)DuplicateHandle(GetCurrentProcess(), made, GetCurrentProcess(), &seen.suspended, 0,
                                  FALSE, DUPLICATE_SAME_ACCESS);
  return made;
}

BOOL WINAPI recorded_allocate(HANDLE, PULONG_PTR pages, PULONG_PTR frames) {
  seen.calls.push_back(text("AllocateUserPhysicalPages %llu", *pages));
  if (seen.pages_granted < *pages) *pages = seen.pages_granted;
  for (ULONG_PTR i = 0; i < *pages; ++i) frames[i] = 1000 + i;
  return TRUE;
}

LPVOID WINAPI recorded_virtual_alloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
  seen.calls.push_back(text("VirtualAlloc %llu 0x%llx 0x%llx", size, type, protect) +
                       (address ? " at" : ""));
  if (seen.reserve_fails) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return seen.range.data();
}

BOOL WINAPI recorded_map(PVOID range, ULONG_PTR pages, PULONG_PTR frames) {
  EXPECT_EQ(range, seen.range.data());
  seen.calls.push_back(text("MapUserPhysicalPages %llu ", pages) +
                       (frames ? text("%llu", frames[0]) : "null"));
  return TRUE;
}

BOOL WINAPI recorded_free_pages(HANDLE, PULONG_PTR pages, PULONG_PTR frames) {
  seen.calls.push_back(text("FreeUserPhysicalPages %llu %llu", *pages, frames[0]));
  return TRUE;
}

BOOL WINAPI recorded_virtual_free(LPVOID range, SIZE_T size, DWORD type) {
  EXPECT_EQ(range, seen.range.data());
  seen.calls.push_back(text("VirtualFree %llu 0x%llx", size, type));
  return TRUE;
}

int WSAAPI recorded_set_option(SOCKET, int level, int name, const char* value, int size) {
  EXPECT_EQ(size, static_cast<int>(sizeof(int)));
  int v = 0;
  std::memcpy(&v, value, sizeof v);
  seen.options.push_back({level, name, v});
  return 0;
}

BOOL WINAPI recorded_terminate_thread(HANDLE thread, DWORD code) {
  seen.calls.push_back(text("TerminateThread %llu", code));
  return TerminateThread(thread, code);
}

BOOL WINAPI recorded_get_console_mode(HANDLE, LPDWORD mode) {
  if (!seen.console) return FALSE;
  *mode = seen.console_mode;
  return TRUE;
}

BOOL WINAPI recorded_set_console_mode(HANDLE, DWORD mode) {
  seen.calls.push_back(text("SetConsoleMode 0x%llx", mode));
  seen.console_mode = mode;
  return TRUE;
}

// The adapters the system lists, in its order: a virtual switch first (as Hyper-V's and WSL's
// often are), then the Wi-Fi with the gateway, an adapter that gave itself a link-local address,
// one that is down, and loopback.
struct fake_adapter {
  const char* address;
  const char* gateway;  // null: none
  IF_OPER_STATUS status;
  IFTYPE type;
  ULONG metric;
};
const fake_adapter adapters[] = {
    {"172.17.80.1", nullptr, IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, 5000},
    {"192.168.1.20", "192.168.1.1", IfOperStatusUp, IF_TYPE_IEEE80211, 35},
    {"169.254.12.7", nullptr, IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, 25},
    {"10.1.2.3", "10.1.2.1", IfOperStatusDown, IF_TYPE_ETHERNET_CSMACD, 10},
    {"127.0.0.1", nullptr, IfOperStatusUp, IF_TYPE_SOFTWARE_LOOPBACK, 75},
};
constexpr size_t adapter_count = sizeof adapters / sizeof adapters[0];
sockaddr_in adapter_addresses[adapter_count], gateway_addresses[adapter_count];
IP_ADAPTER_UNICAST_ADDRESS unicasts[adapter_count];
IP_ADAPTER_GATEWAY_ADDRESS_LH gateways[adapter_count];
ULONG asked_flags = 0;

sockaddr_in inet(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

ULONG WINAPI recorded_adapters(ULONG family, ULONG flags, PVOID, PIP_ADAPTER_ADDRESSES list, PULONG size) {
  EXPECT_EQ(family, static_cast<ULONG>(AF_INET));
  asked_flags = flags;
  if (*size < adapter_count * sizeof(IP_ADAPTER_ADDRESSES)) {
    *size = adapter_count * sizeof(IP_ADAPTER_ADDRESSES);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(list, 0, adapter_count * sizeof(IP_ADAPTER_ADDRESSES));
  for (size_t i = 0; i < adapter_count; ++i) {
    const fake_adapter& f = adapters[i];
    adapter_addresses[i] = inet(f.address);
    unicasts[i] = {};
    unicasts[i].Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(&adapter_addresses[i]);
    unicasts[i].Address.iSockaddrLength = sizeof(sockaddr_in);
    list[i].FirstUnicastAddress = &unicasts[i];
    if (f.gateway && (flags & GAA_FLAG_INCLUDE_GATEWAYS)) {
      gateway_addresses[i] = inet(f.gateway);
      gateways[i] = {};
      gateways[i].Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(&gateway_addresses[i]);
      gateways[i].Address.iSockaddrLength = sizeof(sockaddr_in);
      list[i].FirstGatewayAddress = &gateways[i];
    }
    list[i].OperStatus = f.status;
    list[i].IfType = f.type;
    list[i].Ipv4Metric = f.metric;
    list[i].Next = i + 1 < adapter_count ? &list[i + 1] : nullptr;
  }
  return NO_ERROR;
}

class Recorded : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = record{};
    calls() = system_calls_of_windows();
    calls().create_thread = recorded_create_thread;
    calls().allocate_user_physical_pages = recorded_allocate;
    calls().virtual_alloc = recorded_virtual_alloc;
    calls().map_user_physical_pages = recorded_map;
    calls().free_user_physical_pages = recorded_free_pages;
    calls().virtual_free = recorded_virtual_free;
    calls().set_socket_option = recorded_set_option;
    calls().terminate_thread = recorded_terminate_thread;
    calls().get_console_mode = recorded_get_console_mode;
    calls().set_console_mode = recorded_set_console_mode;
    calls().get_adapters_addresses = recorded_adapters;
  }
  void TearDown() override { calls() = system_calls_of_windows(); }
};

uint32_t finish(void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
  return 0;
}

TEST_F(Recorded, AThreadReservesTheStackItIsGivenAndCommitsLittle) {
  std::atomic<bool> ran{false};
  uint32_t id = 0;
  platform::thread_t t = platform::thread_create(64 * 1024, finish, &ran, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(platform::thread_wait(t, 60000), platform::wait_object_0);
  EXPECT_TRUE(ran.load());
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(platform::thread_close(t));
  EXPECT_EQ(seen.stack, 64u * 1024);
  EXPECT_EQ(seen.creation_flags, static_cast<DWORD>(STACK_SIZE_PARAM_IS_A_RESERVATION));
}

TEST_F(Recorded, PhysicalPagesAreMappedIntoAReservedRangeAndGivenBack) {
  const size_t page = platform::get_system_info().page_size;
  seen.pages_granted = 4;
  size_t pages = 4;
  uintptr_t frames[4] = {};
  void* range = platform::physical_pages_allocate(platform::current_process(), &pages, frames);
  ASSERT_EQ(range, seen.range.data());
  EXPECT_EQ(pages, 4u);
  ASSERT_TRUE(platform::physical_pages_map(range, pages, frames));
  ASSERT_TRUE(platform::physical_pages_map(range, pages, nullptr));
  ASSERT_TRUE(platform::physical_pages_free(platform::current_process(), pages, frames));
  const std::vector<std::string> expected = {
      "AllocateUserPhysicalPages 4",
      text("VirtualAlloc %llu 0x%llx 0x%llx", 4 * page, MEM_RESERVE | MEM_PHYSICAL, PAGE_READWRITE),
      "MapUserPhysicalPages 4 1000",
      "MapUserPhysicalPages 4 null",
      text("VirtualFree 0 0x%llx", MEM_RELEASE),
      "FreeUserPhysicalPages 4 1000",
  };
  EXPECT_EQ(seen.calls, expected);
}

TEST_F(Recorded, AFailedReservationLeavesTheGrantedPagesToGiveBack) {
  seen.pages_granted = 3;
  seen.reserve_fails = true;
  size_t pages = 8;
  uintptr_t frames[8] = {};
  EXPECT_EQ(platform::physical_pages_allocate(platform::current_process(), &pages, frames), nullptr);
  EXPECT_EQ(platform::last_error(), static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(pages, 3u);
  EXPECT_TRUE(platform::physical_pages_free(platform::current_process(), pages, frames));
  EXPECT_EQ(seen.calls.back(), "FreeUserPhysicalPages 3 1000");
}

struct option_case {
  platform::sock_option option;
  int level;
  int name;
};

// A click into a console with QuickEdit on starts a selection that holds every write to it, and
// so the log and the threads that write it. The mode is off while the server runs and comes back
// at exit; the extended flags go with the change, or the QuickEdit bit is not read.
TEST_F(Recorded, TheConsolesSelectionModeIsOffWhileTheServerRunsAndComesBackAtExit) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no standard input";
  constexpr DWORD quick_edit = ENABLE_QUICK_EDIT_MODE, extended = ENABLE_EXTENDED_FLAGS;
  constexpr DWORD usual = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT |
                          ENABLE_INSERT_MODE;
  struct {
    DWORD at_start, while_running;
    size_t changes;
  } cases[] = {
      {usual | quick_edit | extended, usual | extended, 2},
      {usual | quick_edit, usual | extended, 2},
      {usual, usual | extended, 2},
      {usual | extended, usual | extended, 0},
  };
  for (const auto& c : cases) {
    seen.calls.clear();
    seen.console_mode = c.at_start;
    platform::console_take_signals();
    EXPECT_EQ(seen.console_mode, c.while_running) << std::hex << c.at_start;
    platform::console_restore_terminal();
    EXPECT_EQ(seen.console_mode, c.at_start) << std::hex << c.at_start;
    EXPECT_EQ(seen.calls.size(), c.changes) << std::hex << c.at_start;
    platform::console_restore_terminal();
    EXPECT_EQ(seen.calls.size(), c.changes) << "given back once";
  }
  // Standard input that is no console: nothing to change.
  seen.calls.clear();
  seen.console = false;
  platform::console_take_signals();
  platform::console_restore_terminal();
  EXPECT_TRUE(seen.calls.empty());
}

// The address in the QR code is the first: that of the adapter with the gateway, not the virtual
// switch that the system lists first; link-local, loopback and an adapter that is down never.
TEST_F(Recorded, TheAdapterWithTheGatewayComesFirst) {
  uint32_t got[8];
  int32_t n = platform::local_ipv4_addresses(got, 8);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(got[0], inet("192.168.1.20").sin_addr.s_addr);
  EXPECT_EQ(got[1], inet("172.17.80.1").sin_addr.s_addr);
  EXPECT_TRUE(asked_flags & GAA_FLAG_INCLUDE_GATEWAYS);
  EXPECT_EQ(platform::local_ipv4_addresses(got, 1), 1);
  EXPECT_EQ(got[0], inet("192.168.1.20").sin_addr.s_addr);
}

TEST_F(Recorded, SocketOptionsAreTheSystemsOwn) {
  // The keep-alive options by their Windows Sockets numbers: TCP_KEEPALIVE 3, TCP_KEEPCNT 16,
  // TCP_KEEPINTVL 17 (Wine refuses them with 10042).
  const option_case cases[] = {
      {platform::sock_option::rcvbuf, SOL_SOCKET, SO_RCVBUF},
      {platform::sock_option::sndbuf, SOL_SOCKET, SO_SNDBUF},
      {platform::sock_option::reuseaddr, SOL_SOCKET, SO_REUSEADDR},
      // The listening socket's: no other socket may bind its port while it listens.
      {platform::sock_option::exclusive_address, SOL_SOCKET, SO_EXCLUSIVEADDRUSE},
      {platform::sock_option::keepalive, SOL_SOCKET, SO_KEEPALIVE},
      {platform::sock_option::nodelay, IPPROTO_TCP, TCP_NODELAY},
      {platform::sock_option::keepidle, IPPROTO_TCP, 3},
      {platform::sock_option::keepintvl, IPPROTO_TCP, 17},
      {platform::sock_option::keepcnt, IPPROTO_TCP, 16},
  };
  int value = 70;
  for (const option_case& c : cases) {
    seen.options.clear();
    EXPECT_EQ(platform::net_set_option(1, c.option, value), 0);
    ASSERT_EQ(seen.options.size(), 1u);
    EXPECT_EQ(seen.options[0].level, c.level);
    EXPECT_EQ(seen.options[0].name, c.name);
    EXPECT_EQ(seen.options[0].value, value);
    ++value;
  }
}

TEST_F(Recorded, AnUpgradedConnectionGetsA64ByteReceiveBuffer) {
  EXPECT_EQ(platform::net_limit_upgraded_receive(1), 0);
  ASSERT_EQ(seen.options.size(), 1u);
  EXPECT_EQ(seen.options[0].level, SOL_SOCKET);
  EXPECT_EQ(seen.options[0].name, SO_RCVBUF);
  EXPECT_EQ(seen.options[0].value, 64);
}

struct waiter {
  platform::event_t event;
  std::atomic<uint32_t> result{0};
};

uint32_t wait_for_event(void* raw) {
  auto* w = static_cast<waiter*>(raw);
  w->result.store(platform::event_wait(w->event, platform::wait_infinite));
  return 0;
}

uint32_t wait_forever(void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
  Sleep(INFINITE);
  return 0;
}

// A thread ended before it reaches its routine never runs it and ends with the code it was
// given, without being killed in the system's start of a thread; one in its routine is ended where
// it waits.
TEST_F(Recorded, EndingAThreadBeforeOrInItsRoutine) {
  for (bool before : {true, false}) {
    std::atomic<bool> ran{false};
    seen.start_suspended = before;
    platform::thread_t t = platform::thread_create(64 * 1024, wait_forever, &ran, nullptr);
    ASSERT_NE(t, nullptr);
    if (!before) {
      const DWORD deadline = GetTickCount() + 60000;
      while (!ran.load() && static_cast<int32_t>(deadline - GetTickCount()) > 0) Sleep(10);
      ASSERT_TRUE(ran.load());
    }
    EXPECT_TRUE(platform::thread_terminate(t, 7));
    if (before) {
      EXPECT_NE(ResumeThread(seen.suspended), static_cast<DWORD>(-1));
      CloseHandle(seen.suspended);
    }
    ASSERT_EQ(platform::thread_wait(t, 60000), platform::wait_object_0) << (before ? "before" : "in");
    EXPECT_EQ(ran.load(), !before);
    EXPECT_EQ(seen.calls, before ? std::vector<std::string>{} : std::vector<std::string>{"TerminateThread 7"});
    seen.calls.clear();
    EXPECT_TRUE(platform::thread_close(t));
  }
}

TEST(Events, ClosingWakesEveryWaiterWithAFailedWait) {
  for (bool manual : {false, true}) {
    platform::event_t e = platform::event_create(manual, false);
    ASSERT_NE(e, nullptr);
    waiter waiters[3];
    platform::thread_t threads[3];
    for (int i = 0; i < 3; ++i) {
      waiters[i].event = e;
      threads[i] = platform::thread_create(65536, wait_for_event, &waiters[i], nullptr);
      ASSERT_NE(threads[i], nullptr);
    }
    EXPECT_EQ(platform::event_wait(e, 50), platform::wait_timeout);
    ASSERT_TRUE(platform::event_close(e));
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(platform::thread_wait(threads[i], 60000), platform::wait_object_0);
      EXPECT_EQ(waiters[i].result.load(), platform::wait_failed);
      platform::thread_close(threads[i]);
    }
    EXPECT_EQ(platform::event_wait(e, 0), platform::wait_failed);
    EXPECT_FALSE(platform::event_set(e));
    EXPECT_FALSE(platform::event_close(e));
  }
}

TEST(Events, AutomaticResetLetsOneWaitThrough) {
  platform::event_t e = platform::event_create(false, true);
  EXPECT_EQ(platform::event_wait(e, 0), platform::wait_object_0);
  EXPECT_EQ(platform::event_wait(e, 0), platform::wait_timeout);
  EXPECT_TRUE(platform::event_set(e));
  EXPECT_EQ(platform::event_wait(e, 0), platform::wait_object_0);
  platform::event_t m = platform::event_create(true, true);
  EXPECT_EQ(platform::event_wait(m, 0), platform::wait_object_0);
  EXPECT_EQ(platform::event_wait(m, 0), platform::wait_object_0);
}

TEST(Errors, TheSystemsTextEndsTheLine) {
  char buffer[512];
  for (uint32_t code : {0u, 2u, 5u, 8u, 10054u}) {
    ASSERT_TRUE(platform::error_text(code, buffer, sizeof buffer)) << code;
    const size_t n = std::strlen(buffer);
    ASSERT_GE(n, 3u) << code;
    EXPECT_STREQ(buffer + n - 2, "\r\n") << code;
  }
  std::strcpy(buffer, "kept");
  EXPECT_FALSE(platform::error_text(0x2A2A2A2Au, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "kept");
}

TEST(System, VersionPageSizesAndLargePages) {
  EXPECT_TRUE(platform::version_at_least(6, 0, 0));
  EXPECT_FALSE(platform::version_at_least(99, 0, 0));
  const platform::system_info info = platform::get_system_info();
  EXPECT_EQ(info.page_size, 4096u);
  EXPECT_EQ(info.granularity, 65536u);
  // Zero only on a system without large pages; it is a power of two otherwise.
  const uint32_t large = platform::large_page_minimum();
  EXPECT_EQ(large & (large - 1), 0u);
}

TEST(Net, SocketHandlesAreSixtyFourBitsWide) {
  static_assert(sizeof(platform::socket_t) == sizeof(SOCKET));
  EXPECT_EQ(platform::invalid_socket, static_cast<platform::socket_t>(INVALID_SOCKET));
}

}  // namespace

// The values the server keeps itself: a key made when missing, a text and a number set and read
// back through the same layer, in a key of the test's own that it deletes again.
TEST(Registry, CreateSetAndReadBack) {
  char subkey[64];
  std::snprintf(subkey, sizeof subkey, "SOFTWARE\\q_velloro_test_%lu", GetCurrentProcessId());
  platform::reg_key_t key = nullptr;
  ASSERT_EQ(platform::reg_create_key(platform::reg_current_user(), subkey, &key), 0);
  const char text[] = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(platform::reg_set_value(key, "pairing_key", platform::reg_sz, text, sizeof text), 0);
  const uint32_t one = 1;
  EXPECT_EQ(platform::reg_set_value(key, "pairing", platform::reg_dword, &one, sizeof one), 0);
  EXPECT_EQ(platform::reg_set_value(key, "other", platform::reg_binary, &one, sizeof one),
            static_cast<int32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(platform::reg_close_key(key), 0);

  ASSERT_EQ(platform::reg_open_key(platform::reg_current_user(), subkey, 0, platform::key_query_value, &key), 0);
  char back[64] = {};
  uint32_t size = sizeof back;
  uint32_t type = 0;
  EXPECT_EQ(platform::reg_query_value(key, "pairing_key", &type, back, &size), 0);
  EXPECT_EQ(type, platform::reg_sz);
  EXPECT_EQ(size, sizeof text);
  EXPECT_STREQ(back, text);
  uint32_t number = 0;
  size = sizeof number;
  EXPECT_EQ(platform::reg_query_value(key, "pairing", &type, &number, &size), 0);
  EXPECT_EQ(type, platform::reg_dword);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(platform::reg_close_key(key), 0);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, subkey), ERROR_SUCCESS);
}
