// platform/windows/desktop_calls.cpp -- the desktop's table of replaceable calls, filled with the
// system's.
#include "platform/windows/desktop_calls.h"

namespace platform::win {

desktop_calls desktop_calls_of_windows() {
  return {SendInput,       GetSystemMetrics,         OpenInputDesktop,
          CloseDesktop,    GetCursorPos,             WindowFromPoint,
          GetForegroundWindow, SetForegroundWindow,  GetWindowThreadProcessId,
          OpenProcess,     QueryFullProcessImageNameW, GetExitCodeProcess, CloseHandle,
          MapVirtualKeyW,  GetTickCount64};
}

desktop_calls& desktop_table() {
  static desktop_calls table = desktop_calls_of_windows();
  return table;
}

}  // namespace platform::win
