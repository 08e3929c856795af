// platform/windows/desktop_query.cpp -- the Win32 desktop's queries: cursor, screen metrics, the
// window under a point and its top level, the owner's executable path, the foreground window.
#include <cstdlib>
#include <cstring>

#include "platform/windows/desktop_calls.h"
#include "platform/windows/win32_desktop.h"

namespace platform::win {
namespace {

// The metrics the input layer asks for; any other index answers 0.
constexpr int32_t known_metrics[] = {sm_cxscreen,        sm_cyscreen,        sm_xvirtualscreen,
                                     sm_yvirtualscreen,  sm_cxvirtualscreen, sm_cyvirtualscreen};

// The right that a process with higher rights (an administrator's) still grants to others, and
// that is enough for its executable's path: so that its window's profile applies too.
constexpr DWORD image_query_rights = PROCESS_QUERY_LIMITED_INFORMATION;

// The longest path the system gives, in UTF-16 units: a longer path than the input layer's room
// is asked again into a buffer this size, and cut.
constexpr DWORD longest_path_units = 32768;

// Room for the path in UTF-8: up to three bytes per UTF-16 unit (a surrogate pair, two units,
// takes four).
constexpr int utf8_path_room = 3 * image_path_size + 1;

HWND to_hwnd(window_t w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w)); }
window_t to_window(HWND h) { return static_cast<window_t>(reinterpret_cast<uintptr_t>(h)); }

// Cuts UTF-8 text of `n` bytes to at most `room` bytes without splitting a character.
int utf8_cut(const char* s, int n, int room) {
  if (n <= room) return n;
  int cut = room;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// The first `units` of the path as UTF-8 into `path` (room `size`), cut at a whole character.
uint32_t to_utf8(const wchar_t* wide, DWORD units, char* path, uint32_t size) {
  if (units >= image_path_size) units = image_path_size - 1;
  // A surrogate pair that the cut would split is left out whole.
  if (units > 0 && wide[units - 1] >= 0xD800 && wide[units - 1] <= 0xDBFF) --units;
  if (units == 0) return 0;
  char utf8[utf8_path_room];
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), utf8, utf8_path_room - 1, nullptr,
                                  nullptr);
  if (bytes <= 0) return 0;
  int n = utf8_cut(utf8, bytes, static_cast<int>(size - 1));
  std::memcpy(path, utf8, static_cast<size_t>(n));
  path[n] = 0;
  return static_cast<uint32_t>(n);
}

}  // namespace

int32_t win32_desktop::set_cursor_pos(int32_t x, int32_t y) {
  if (!injecting()) return 0;
  return SetCursorPos(x, y) ? 1 : 0;
}

int32_t win32_desktop::get_cursor_pos(point* p) {
  if (!usable()) return 0;
  POINT pt;
  if (!desktop_table().get_cursor_pos(&pt)) return 0;
  p->x = pt.x;
  p->y = pt.y;
  return 1;
}

int32_t win32_desktop::get_system_metrics(int32_t index) {
  if (!usable()) return 0;
  for (int32_t known : known_metrics) {
    if (known == index) return desktop_table().get_system_metrics(index);
  }
  return 0;
}

window_t win32_desktop::window_from_point(point p) {
  if (!usable()) return 0;
  POINT pt{p.x, p.y};
  return to_window(desktop_table().window_from_point(pt));
}

window_t win32_desktop::get_ancestor_root(window_t window) {
  if (!usable() || window == 0) return 0;
  return to_window(GetAncestor(to_hwnd(window), GA_ROOT));
}

uint32_t win32_desktop::get_window_process_id(window_t window) {
  if (!usable() || window == 0) return 0;
  DWORD pid = 0;
  (void)desktop_table().get_window_thread_process_id(to_hwnd(window), &pid);
  return pid;
}

uint32_t win32_desktop::process_image_path(uint32_t pid, char* path, uint32_t size) {
  if (size == 0) return 0;
  path[0] = 0;
  if (!usable() || pid == 0) return 0;
  const desktop_calls& sys = desktop_table();
  HANDLE process = sys.open_process(image_query_rights, FALSE, pid);
  if (!process) return 0;
  wchar_t wide[image_path_size];
  DWORD units = image_path_size;
  uint32_t n = 0;
  DWORD status = 0;
  // A process that has ended (its object kept by a handle somewhere) owns no window any more.
  if (!sys.get_exit_code_process(process, &status) || status != STILL_ACTIVE) {
    // nothing to read
  } else if (sys.query_full_process_image_name(process, 0, wide, &units)) {
    n = to_utf8(wide, units, path, size);
  } else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    // Rare enough to take from the heap: a reader thread's stack is small.
    auto* longer = static_cast<wchar_t*>(std::malloc(longest_path_units * sizeof(wchar_t)));
    units = longest_path_units;
    if (longer && sys.query_full_process_image_name(process, 0, longer, &units)) {
      n = to_utf8(longer, units, path, size);
    }
    std::free(longer);
  }
  sys.close_handle(process);
  return n;
}

window_t win32_desktop::get_foreground_window() {
  if (!usable()) return 0;
  return to_window(desktop_table().get_foreground_window());
}

}  // namespace platform::win
