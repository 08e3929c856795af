// tests/windows/input_win32_desktop_test.cpp -- the Win32 desktop's own choices where Wine cannot
// show them, with the system calls replaced by recorders: absolute motion over a virtual screen of
// two monitors, input that a window with higher rights refuses, a desktop that is locked and comes
// back, scan codes beside the keys, and the image path asked with the right that elevated
// processes grant.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "input/pointer.h"
#include "platform/desktop.h"
#include "platform/windows/desktop_calls.h"
#include "platform/windows/win32_desktop.h"

namespace {

using platform::win::desktop_calls_of_windows;
using platform::win::desktop_table;

// A primary monitor of 1920 x 1080 and a second of 1280 x 1024 to its left, lower by 56.
struct layout {
  int metrics[80] = {};
  layout() {
    metrics[SM_CXSCREEN] = 1920;
    metrics[SM_CYSCREEN] = 1080;
    metrics[SM_XVIRTUALSCREEN] = -1280;
    metrics[SM_YVIRTUALSCREEN] = 0;
    metrics[SM_CXVIRTUALSCREEN] = 3200;
    metrics[SM_CYVIRTUALSCREEN] = 1080;
  }
};

HWND const task_manager = reinterpret_cast<HWND>(0x1230);
HWND const admin_prompt = reinterpret_cast<HWND>(0x4560);

// What the recorders saw, and what they answer.
struct record {
  layout screen;
  std::vector<INPUT> sent;
  UINT take = 1000;           // how many inputs of a call the system takes
  bool desktop_there = true;
  int desktop_looks = 0;
  ULONGLONG now = 100000;
  POINT cursor{10, 500};
  HWND under_cursor = task_manager;
  HWND foreground = admin_prompt;
  BOOL raise_result = TRUE;
  std::map<HWND, DWORD> owners = {{task_manager, 40}, {admin_prompt, 41}};
  std::map<DWORD, std::wstring> images = {{40, L"C:\\Windows\\System32\\Taskmgr.exe"},
                                          {41, L"C:\\Windows\\System32\\cmd.exe"}};
  std::vector<DWORD> open_rights;
  std::set<DWORD> ended;
  int open_handles = 0;
  std::vector<std::string> notices;
};
record seen;

UINT WINAPI fake_send_input(UINT count, LPINPUT inputs, int size) {
  EXPECT_EQ(size, static_cast<int>(sizeof(INPUT)));
  UINT taken = count < seen.take ? count : seen.take;
  for (UINT i = 0; i < taken; ++i) seen.sent.push_back(inputs[i]);
  return taken;
}
int WINAPI fake_metrics(int index) { return index >= 0 && index < 80 ? seen.screen.metrics[index] : 0; }
HDESK WINAPI fake_open_input_desktop(DWORD, BOOL, ACCESS_MASK) {
  ++seen.desktop_looks;
  if (seen.desktop_there) return reinterpret_cast<HDESK>(0x77);
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}
BOOL WINAPI fake_close_desktop(HDESK) { return TRUE; }
BOOL WINAPI fake_cursor(LPPOINT p) {
  *p = seen.cursor;
  return TRUE;
}
HWND WINAPI fake_window_from_point(POINT) { return seen.under_cursor; }
HWND WINAPI fake_foreground() { return seen.foreground; }
BOOL WINAPI fake_raise(HWND) { return seen.raise_result; }
DWORD WINAPI fake_owner(HWND w, LPDWORD pid) {
  *pid = seen.owners.count(w) ? seen.owners[w] : 0;
  return 1;
}
HANDLE WINAPI fake_open_process(DWORD rights, BOOL, DWORD pid) {
  seen.open_rights.push_back(rights);
  if (!seen.images.count(pid)) return nullptr;
  ++seen.open_handles;
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(pid));
}
BOOL WINAPI fake_image_name(HANDLE process, DWORD flags, LPWSTR name, PDWORD units) {
  EXPECT_EQ(flags, 0u) << "the Win32 form of the path";
  const std::wstring& path = seen.images[static_cast<DWORD>(reinterpret_cast<uintptr_t>(process))];
  if (path.size() + 1 > *units) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  wcscpy(name, path.c_str());
  *units = static_cast<DWORD>(path.size());
  return TRUE;
}
BOOL WINAPI fake_exit_code(HANDLE process, LPDWORD status) {
  *status = seen.ended.count(static_cast<DWORD>(reinterpret_cast<uintptr_t>(process))) ? 0 : STILL_ACTIVE;
  return TRUE;
}
BOOL WINAPI fake_close_handle(HANDLE) {
  --seen.open_handles;
  return TRUE;
}
UINT WINAPI fake_scan_code(UINT key, UINT type) {
  EXPECT_EQ(type, static_cast<UINT>(MAPVK_VK_TO_VSC));
  return key == VK_SHIFT ? 0x2A : (key == VK_CONTROL ? 0x1D : 0x38);
}
ULONGLONG WINAPI fake_tick() { return seen.now; }

void take_notice(const char* line) { seen.notices.push_back(line); }

class Win32Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = record{};
    desktop_table() = {fake_send_input, fake_metrics,  fake_open_input_desktop, fake_close_desktop,
                       fake_cursor,     fake_window_from_point, fake_foreground, fake_raise,
                       fake_owner,      fake_open_process, fake_image_name, fake_exit_code, fake_close_handle,
                       fake_scan_code,  fake_tick};
    platform::desktop_notice_hook.store(take_notice);
  }
  void TearDown() override {
    platform::install_desktop(nullptr);
    platform::desktop_notice_hook.store(nullptr);
    desktop_table() = desktop_calls_of_windows();
    use_mickeys = 1;
  }
};

// The pixel the system makes of a normalised coordinate: the fraction cut off, from the left or
// top of what the flags say it is normalised over.
int32_t landing(int32_t normalised, int32_t origin, int32_t size) {
  return origin + static_cast<int32_t>((int64_t{normalised} * size) >> 16);
}

TEST_F(Win32Desktop, PointerMotionReachesTheSecondMonitorOverTheVirtualScreen) {
  platform::win::win32_desktop desk;
  ASSERT_EQ(desk.open(), nullptr);
  platform::install_desktop(&desk);
  use_mickeys = 1;
  struct {
    POINT cursor;
    int32_t dx, dy;
    POINT reached;
  } cases[] = {
      {{10, 500}, -500, 0, {-490, 500}},      // onto the monitor on the left
      {{-1270, 10}, -5, 3, {-1275, 13}},      // within it
      {{-1270, 10}, -111, 0, {1919, 10}},     // wrapped to the far right (the system holds the last column)
      {{1910, 1000}, 5, 70, {1915, 1070}},    // the primary monitor's far corner
      {{960, 540}, 0, 0, {960, 540}},
  };
  for (const auto& c : cases) {
    seen.sent.clear();
    seen.cursor = c.cursor;
    move_pointer(c.dx, c.dy);
    ASSERT_EQ(seen.sent.size(), 1u);
    const MOUSEINPUT& m = seen.sent[0].mi;
    EXPECT_EQ(m.dwFlags, static_cast<DWORD>(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK));
    int32_t x = landing(m.dx, -1280, 3200), y = landing(m.dy, 0, 1080);
    if (x > 1919) x = 1919;
    EXPECT_EQ(x, c.reached.x) << c.cursor.x << "," << c.cursor.y << " by " << c.dx;
    EXPECT_EQ(y, c.reached.y) << c.cursor.x << "," << c.cursor.y << " by " << c.dy;
  }
}

// Every column of both monitors is reached exactly; the primary monitor alone is what absolute
// motion without the flag is normalised over.
TEST_F(Win32Desktop, EveryColumnOfTheVirtualScreenIsReached) {
  platform::win::win32_desktop desk;
  ASSERT_EQ(desk.open(), nullptr);
  struct {
    uint32_t flags;
    int32_t origin, size;
  } spans[] = {{platform::mouse_virtual_desk, -1280, 3200}, {0, 0, 1920}};
  for (const auto& s : spans) {
    int misses = 0;
    for (int32_t column = 0; column < s.size; ++column) {
      seen.sent.clear();
      int64_t normalised = (int64_t{column} * 65536 * 2 + s.size) / (2 * s.size);  // rounded, as the input layer does
      desk.mouse_event(platform::mouse_move | platform::mouse_absolute | s.flags, static_cast<int32_t>(normalised),
                       0, 0);
      ASSERT_EQ(seen.sent.size(), 1u);
      EXPECT_EQ(seen.sent[0].mi.dwFlags, platform::mouse_move | platform::mouse_absolute | s.flags);
      if (landing(seen.sent[0].mi.dx, s.origin, s.size) != s.origin + column && ++misses < 5) {
        ADD_FAILURE() << "column " << column << " of " << s.size;
      }
    }
    EXPECT_EQ(misses, 0);
  }
  // The virtual-screen flag means nothing without absolute motion, and is not sent.
  seen.sent.clear();
  desk.mouse_event(platform::mouse_move | platform::mouse_virtual_desk, 3, 4, 0);
  ASSERT_EQ(seen.sent.size(), 1u);
  EXPECT_EQ(seen.sent[0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_MOVE));
}

TEST_F(Win32Desktop, RefusedInputIsSaidOncePerWindowAndHoldsNothing) {
  platform::win::win32_desktop desk;
  ASSERT_EQ(desk.open(), nullptr);
  seen.take = 0;
  desk.mouse_event(platform::mouse_left_down, 0, 0, 0);
  desk.mouse_event(platform::mouse_left_down, 0, 0, 0);
  desk.keybd_event(platform::vk_shift, platform::key_down);
  desk.keybd_event(platform::vk_shift, platform::key_down);
  seen.under_cursor = admin_prompt;
  desk.mouse_event(platform::mouse_right_down, 0, 0, 0);
  EXPECT_EQ(seen.notices, (std::vector<std::string>{
                              "!! input refused by C:\\Windows\\System32\\Taskmgr.exe: it runs with higher rights",
                              "!! input refused by C:\\Windows\\System32\\cmd.exe: it runs with higher rights"}));
  // The path is asked with the right that a process with higher rights grants, and let go.
  for (DWORD rights : seen.open_rights) EXPECT_EQ(rights, static_cast<DWORD>(PROCESS_QUERY_LIMITED_INFORMATION));
  EXPECT_EQ(seen.open_handles, 0);
  // None of the presses happened: the release at the end lets go of nothing.
  seen.take = 1000;
  seen.sent.clear();
  desk.release_held();
  EXPECT_TRUE(seen.sent.empty());
}

TEST_F(Win32Desktop, APressTheSystemTookIsHeldAndLetGo) {
  platform::win::win32_desktop desk;
  ASSERT_EQ(desk.open(), nullptr);
  desk.mouse_event(platform::mouse_left_down, 0, 0, 0);
  desk.keybd_event(platform::vk_shift, platform::key_down);
  // A release the system refuses leaves the button down, so the end still lets it go.
  seen.take = 0;
  desk.mouse_event(platform::mouse_left_up, 0, 0, 0);
  seen.take = 1000;
  seen.sent.clear();
  desk.release_held();
  ASSERT_EQ(seen.sent.size(), 2u);
  EXPECT_EQ(seen.sent[0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_LEFTUP));
  EXPECT_EQ(seen.sent[1].type, static_cast<DWORD>(INPUT_KEYBOARD));
  EXPECT_EQ(seen.sent[1].ki.wVk, VK_SHIFT);
  EXPECT_EQ(seen.sent[1].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_KEYUP));
}

TEST_F(Win32Desktop, KeysGoOutWithTheirScanCodes) {
  platform::win::win32_desktop desk;
  ASSERT_EQ(desk.open(), nullptr);
  struct {
    uint8_t key;
    WORD scan;
  } cases[] = {{platform::vk_shift, 0x2A}, {platform::vk_control, 0x1D}, {platform::vk_menu, 0x38}};
  for (const auto& c : cases) {
    seen.sent.clear();
    desk.keybd_event(c.key, platform::key_down);
    desk.keybd_event(c.key, platform::key_up);
    ASSERT_EQ(seen.sent.size(), 2u);
    for (const INPUT& in : seen.sent) {
      EXPECT_EQ(in.ki.wVk, c.key);
      EXPECT_EQ(in.ki.wScan, c.scan);
      EXPECT_EQ(in.ki.dwFlags & KEYEVENTF_SCANCODE, 0u) << "the virtual key still says which key";
    }
    EXPECT_EQ(seen.sent[1].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_KEYUP));
  }
}

TEST_F(Win32Desktop, ADesktopLockedAtStartIsTakenOnceItIsBack) {
  seen.desktop_there = false;
  platform::win::win32_desktop desk;
  ASSERT_NE(desk.open(), nullptr);
  EXPECT_STREQ(desk.open(), "no interactive desktop (OpenInputDesktop failed: 5)");
  EXPECT_FALSE(desk.opened_ok());
  int looks = seen.desktop_looks;
  // Within the interval nothing is looked for and nothing sent.
  seen.now += 500;
  desk.mouse_event(platform::mouse_move, 1, 1, 0);
  EXPECT_EQ(seen.desktop_looks, looks);
  seen.now += 600;
  desk.mouse_event(platform::mouse_move, 1, 1, 0);
  EXPECT_EQ(seen.desktop_looks, looks + 1) << "looked again after a second";
  EXPECT_TRUE(seen.sent.empty());
  // Unlocked: the next injection after the interval finds it and goes out.
  seen.desktop_there = true;
  seen.now += 1000;
  desk.mouse_event(platform::mouse_move, 2, 3, 0);
  ASSERT_EQ(seen.sent.size(), 1u);
  EXPECT_EQ(seen.sent[0].mi.dx, 2);
  EXPECT_TRUE(desk.opened_ok());
  EXPECT_EQ(seen.notices, (std::vector<std::string>{":: synthetic input is on again: the interactive desktop is back"}));
}

TEST_F(Win32Desktop, ADesktopLockedWhileRunningIsLookedForAgain) {
  platform::win::win32_desktop desk;
  ASSERT_EQ(desk.open(), nullptr);
  // Locked: the system takes nothing, and the desktop is not there.
  seen.take = 0;
  seen.desktop_there = false;
  desk.mouse_event(platform::mouse_left_down, 0, 0, 0);
  desk.mouse_event(platform::mouse_left_down, 0, 0, 0);
  EXPECT_EQ(seen.notices,
            (std::vector<std::string>{"!! synthetic input is off: no interactive desktop (OpenInputDesktop failed: 5)"}));
  platform::point p{7, 7};
  EXPECT_EQ(desk.get_cursor_pos(&p), 0) << "nothing is asked while the desktop is away";
  // Back: the input goes out again, and the refused press was not held.
  seen.take = 1000;
  seen.desktop_there = true;
  seen.now += 1000;
  desk.mouse_event(platform::mouse_move, 1, 0, 0);
  EXPECT_EQ(seen.sent.size(), 1u);
  EXPECT_EQ(seen.notices.size(), 2u);
  seen.sent.clear();
  desk.release_held();
  EXPECT_TRUE(seen.sent.empty());
}

TEST_F(Win32Desktop, ARefusedRaiseIsReported) {
  platform::win::win32_desktop desk;
  ASSERT_EQ(desk.open(), nullptr);
  EXPECT_EQ(desk.set_foreground_window(0x1230), 1);
  seen.raise_result = FALSE;
  EXPECT_EQ(desk.set_foreground_window(0x1230), 0);
}

TEST_F(Win32Desktop, AnImagePathLongerThanTheRoomIsCut) {
  platform::win::win32_desktop desk;
  ASSERT_EQ(desk.open(), nullptr);
  std::wstring longer = L"C:\\";
  while (longer.size() < 700) longer += L"deep\\";
  longer += L"app.exe";
  seen.images[40] = longer;
  char path[platform::image_path_size];
  uint32_t n = desk.process_image_path(40, path, sizeof path);
  EXPECT_EQ(n, platform::image_path_size - 1);
  EXPECT_EQ(std::string(path), std::string(longer.begin(), longer.begin() + n));
  EXPECT_EQ(seen.open_handles, 0);
  EXPECT_EQ(desk.process_image_path(99, path, sizeof path), 0u) << "a process that cannot be opened";
  EXPECT_STREQ(path, "");
  seen.ended.insert(40);
  EXPECT_EQ(desk.process_image_path(40, path, sizeof path), 0u) << "a process that has ended";
  EXPECT_STREQ(path, "");
  EXPECT_EQ(seen.open_handles, 0);
}

}  // namespace
