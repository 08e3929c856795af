// tests/windows/server_ram_windows_test.cpp -- the locked block's use of the process token on
// Windows: the token opened for the lock-memory privilege is closed once the step is over, on
// either path (physical pages or the locked heap block), with the system calls recorded.
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "platform/windows/calls.h"
#include "server/q_ram.h"

namespace {

using platform::win::calls;
using platform::win::system_calls_of_windows;

std::vector<HANDLE> opened, closed;

BOOL WINAPI recorded_open_token(HANDLE process, DWORD rights, PHANDLE token) {
  BOOL ok = OpenProcessToken(process, rights, token);
  if (ok) opened.push_back(*token);
  return ok;
}

BOOL WINAPI recorded_close(HANDLE h) {
  closed.push_back(h);
  return CloseHandle(h);
}

TEST(RamToken, TheTokenIsClosedAfterThePrivilegeStep) {
  opened.clear();
  closed.clear();
  calls().open_process_token = recorded_open_token;
  calls().close_handle = recorded_close;
  Q_RAM ram;
  ram.init();
  for (bool physical : {true, false}) {
    ram.init();
    ram.awe = physical;  // with and without the physical-page attempt
    ASSERT_EQ(ram.allocate(1), 0);
    EXPECT_EQ(ram.token, platform::token_t::none) << physical;
    ram.release_and_clear();
  }
  calls() = system_calls_of_windows();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(closed, opened);
}

}  // namespace
