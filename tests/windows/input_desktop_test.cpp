// tests/windows/input_desktop_test.cpp -- the Win32 desktop against the system itself (under Wine, on
// the X display of the test run): absolute motion reaches every pixel, the cursor is held to the
// screen, another process's executable path comes as UTF-8 and is cut at a whole character, and
// what is held is let go at the end.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input/mul_div.h"
#include "platform/console.h"
#include "platform/desktop.h"

namespace {

// A child copy of this program waits in this test while the variable is set, so that the parent
// can read its executable path.
constexpr const char* child_variable = "Q_DESKTOP_TEST_CHILD";
constexpr DWORD child_wait_ms = 60000;

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Under Wine the desktop is an X display's: without one there is nothing to read back.
bool no_desktop() {
  const char* display = std::getenv("DISPLAY");
  if (under_wine() && (!display || !*display)) return true;
  return platform::desktop_open() != nullptr;
}

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring own_path() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

platform::point cursor() {
  platform::point p{-1, -1};
  EXPECT_NE(platform::get_cursor_pos(&p), 0);
  return p;
}

// The cursor once it reads (x, y), or where it is when it has not got there within the bound.
// Under Wine a placement also moves the X pointer, and the X server's answer can come back after
// a later read: the read is repeated until it settles.
constexpr int settle_reads = 1000;
platform::point cursor_at(int32_t x, int32_t y) {
  platform::point p = cursor();
  for (int i = 0; i < settle_reads && (p.x != x || p.y != y); ++i) {
    Sleep(2);
    p = cursor();
  }
  return p;
}

bool held(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

TEST(windows_desktop, metrics_of_the_screen) {
  if (no_desktop()) GTEST_SKIP() << "no desktop";
  int32_t w = platform::get_system_metrics(platform::sm_cxscreen);
  int32_t h = platform::get_system_metrics(platform::sm_cyscreen);
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);
  // The virtual screen holds the primary monitor, whose corner is (0, 0).
  EXPECT_LE(platform::get_system_metrics(platform::sm_xvirtualscreen), 0);
  EXPECT_LE(platform::get_system_metrics(platform::sm_yvirtualscreen), 0);
  EXPECT_GE(platform::get_system_metrics(platform::sm_cxvirtualscreen), w);
  EXPECT_GE(platform::get_system_metrics(platform::sm_cyvirtualscreen), h);
  EXPECT_EQ(platform::get_system_metrics(2), 0) << "an index the input layer does not use";
}

TEST(windows_desktop, cursor_is_placed_and_held_to_the_screen) {
  if (no_desktop()) GTEST_SKIP() << "no desktop";
  int32_t w = platform::get_system_metrics(platform::sm_cxscreen);
  int32_t h = platform::get_system_metrics(platform::sm_cyscreen);
  struct {
    int32_t x, y, want_x, want_y;
  } cases[] = {{200, 100, 200, 100}, {-40, 10, 0, 10}, {w, h, w - 1, h - 1}, {w / 2, -5, w / 2, 0}};
  for (const auto& c : cases) {
    EXPECT_NE(platform::set_cursor_pos(c.x, c.y), 0);
    platform::point p = cursor_at(c.want_x, c.want_y);
    EXPECT_EQ(p.x, c.want_x) << c.x << "," << c.y;
    EXPECT_EQ(p.y, c.want_y) << c.x << "," << c.y;
  }
}

// The input layer normalises with rounding; the system cuts the fraction off. Every column and
// every row must still be reached exactly, or a step of one pixel could leave the cursor in place:
// over the primary monitor, and with the virtual-screen flag over the virtual screen (under Wine
// one monitor, whose corner is the virtual screen's).
// (Plain tests, not parameterised ones: those would run after the last test, which ends the
// injection.)
void absolute_motion_reaches_every_pixel(uint32_t over) {
  const bool over_virtual = over != 0;
  int32_t w = platform::get_system_metrics(over_virtual ? platform::sm_cxvirtualscreen : platform::sm_cxscreen);
  int32_t h = platform::get_system_metrics(over_virtual ? platform::sm_cyvirtualscreen : platform::sm_cyscreen);
  int32_t left = over_virtual ? platform::get_system_metrics(platform::sm_xvirtualscreen) : 0;
  int32_t top = over_virtual ? platform::get_system_metrics(platform::sm_yvirtualscreen) : 0;
  ASSERT_EQ(left, 0) << "a test of one monitor";
  ASSERT_EQ(top, 0) << "a test of one monitor";
  auto move_to = [&](int32_t x, int32_t y) {
    platform::mouse_event(platform::mouse_absolute | platform::mouse_move | over,
                          mul_div(platform::absolute_scale, x, w), mul_div(platform::absolute_scale, y, h), 0);
    return cursor_at(x < 0 ? 0 : (x >= w ? w - 1 : x), y < 0 ? 0 : (y >= h ? h - 1 : y));
  };
  int misses = 0;
  for (int32_t x = 0; x < w; ++x) {
    platform::point p = move_to(x, h / 2);
    if (p.x != x || p.y != h / 2) {
      if (++misses < 5) ADD_FAILURE() << "column " << x << " landed at " << p.x << "," << p.y;
    }
  }
  for (int32_t y = 0; y < h; ++y) {
    platform::point p = move_to(w / 2, y);
    if (p.x != w / 2 || p.y != y) {
      if (++misses < 5) ADD_FAILURE() << "row " << y << " landed at " << p.x << "," << p.y;
    }
  }
  EXPECT_EQ(misses, 0);
  // One past the last column and row, and before the first: the edge.
  platform::point p = move_to(w, h);
  EXPECT_EQ(p.x, w - 1);
  EXPECT_EQ(p.y, h - 1);
  p = move_to(-40, -3);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
}

TEST(windows_desktop, absolute_motion_reaches_every_pixel) {
  if (no_desktop()) GTEST_SKIP() << "no desktop";
  absolute_motion_reaches_every_pixel(0);
}

TEST(windows_desktop, absolute_motion_over_the_virtual_screen_reaches_every_pixel) {
  if (no_desktop()) GTEST_SKIP() << "no desktop";
  absolute_motion_reaches_every_pixel(platform::mouse_virtual_desk);
}

TEST(windows_desktop, child_waits) {
  if (!std::getenv(child_variable)) GTEST_SKIP() << "the child of executable_path_of_another_process";
  Sleep(child_wait_ms);
}

TEST(windows_desktop, executable_path_of_another_process) {
  if (no_desktop()) GTEST_SKIP() << "no desktop";
  // A copy of this program in a folder whose name is not ASCII, started as the waiting child.
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  std::wstring folder = std::wstring(temp) + L"q_\u043f\u0443\u0442\u044c_\u00fcber_\U0001F5B1";
  CreateDirectoryW(folder.c_str(), nullptr);
  std::wstring copy = folder + L"\\Desktop_Child.exe";
  ASSERT_TRUE(CopyFileW(own_path().c_str(), copy.c_str(), FALSE)) << GetLastError();
  SetEnvironmentVariableA(child_variable, "1");
  std::wstring command = L"\"" + copy + L"\" --gtest_filter=windows_desktop.child_waits";
  STARTUPINFOW si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  BOOL started = CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                nullptr, &si, &pi);
  SetEnvironmentVariableA(child_variable, nullptr);
  ASSERT_TRUE(started) << GetLastError();

  std::string want = utf8(copy);
  char path[platform::image_path_size];
  uint32_t n = 0;
  // The path is there once the child's loader has run: asked until then, within a bound.
  for (int i = 0; i < 2000 && n == 0; ++i) {
    n = platform::process_image_path(pi.dwProcessId, path, sizeof path);
    if (n == 0) Sleep(5);
  }
  EXPECT_EQ(std::string(path), want);
  EXPECT_EQ(n, want.size());

  // Cut to the room given, never inside a character: the folder's last character takes four
  // bytes, and a cut that would fall inside it leaves it out whole.
  size_t emoji = want.find("\xF0\x9F\x96\xB1");
  ASSERT_NE(emoji, std::string::npos);
  for (uint32_t room = static_cast<uint32_t>(emoji) + 1; room <= emoji + 5; ++room) {
    char small[64];
    uint32_t m = platform::process_image_path(pi.dwProcessId, small, room);
    std::string expected = want.substr(0, room - 1 < emoji + 4 ? emoji : emoji + 4);
    EXPECT_EQ(std::string(small), expected) << "room " << room;
    EXPECT_EQ(m, expected.size()) << "room " << room;
  }

  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  DeleteFileW(copy.c_str());
  RemoveDirectoryW(folder.c_str());

  // A process that is not there: the empty path.
  path[0] = 'x';
  EXPECT_EQ(platform::process_image_path(pi.dwProcessId, path, sizeof path), 0u);
  EXPECT_EQ(path[0], 0);
}

std::atomic<uint32_t> session_event{0};
int32_t record_session_event(uint32_t type) {
  session_event.store(type);
  return 0;  // not taken: the handler list does not wait for the process to end
}

// Log-off and shut-down come to a process that has loaded USER32 as window messages to its
// top-level windows, not as control events (the console layer's, though it lives beside the
// desktop's tests, since under Wine a window needs a display): the layer's hidden window hands them to the handlers
// as those events. A session that goes on (WM_ENDSESSION with FALSE) stops nothing.
TEST(windows_desktop, log_off_and_shut_down_reach_the_console_handlers_as_their_events) {
  // Under Wine a window needs the X display.
  if (no_desktop()) GTEST_SKIP() << "no desktop";
  ASSERT_TRUE(platform::console_set_ctrl_handler(record_session_event, true));
  HWND window = nullptr;
  for (int i = 0; i < 2000 && !window; ++i) {
    window = FindWindowW(L"q_velloro_session", nullptr);
    if (!window) Sleep(5);
  }
  ASSERT_NE(window, nullptr) << "the session window";
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow()) << "a top-level window";
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  struct {
    WPARAM ending;
    LPARAM how;
    uint32_t event;
  } cases[] = {{TRUE, 0, platform::ctrl_shutdown_event},
               {TRUE, ENDSESSION_LOGOFF, platform::ctrl_logoff_event},
               {FALSE, ENDSESSION_LOGOFF, 0}};
  for (const auto& c : cases) {
    session_event.store(0);
    LRESULT r = SendMessageW(window, WM_ENDSESSION, c.ending, c.how);
    EXPECT_EQ(r, 0) << GetLastError() << " " << IsWindow(window);
    EXPECT_EQ(session_event.load(), c.event) << c.ending << " " << c.how;
  }
  EXPECT_TRUE(platform::console_set_ctrl_handler(record_session_event, false));
}

// Last in the file: after the release the desktop injects nothing more in this process.
TEST(windows_desktop, zz_release_lets_go_of_what_is_held_and_stops_injection) {
  if (no_desktop()) GTEST_SKIP() << "no desktop";
  platform::keybd_event(platform::vk_shift, platform::key_down);
  platform::mouse_event(platform::mouse_x_down, 0, 0, 0);
  platform::mouse_event(platform::mouse_middle_down | platform::mouse_middle_up, 0, 0, 0);
  EXPECT_TRUE(held(VK_SHIFT));
  EXPECT_TRUE(held(VK_XBUTTON1)) << "the extended button with data 0 is the first one";
  EXPECT_FALSE(held(VK_MBUTTON)) << "down and up in one call";
  platform::release_desktop_input();
  EXPECT_FALSE(held(VK_SHIFT));
  EXPECT_FALSE(held(VK_XBUTTON1));
  platform::keybd_event(platform::vk_control, platform::key_down);
  EXPECT_FALSE(held(VK_CONTROL)) << "nothing is injected after the release";
  EXPECT_EQ(platform::set_cursor_pos(10, 10), 0);
  platform::release_desktop_input();  // a second time does nothing
}

}  // namespace
