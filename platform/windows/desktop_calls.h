// platform/windows/desktop_calls.h -- the USER32 and process calls of the desktop, made through a
// table that a test may fill with its own functions: what the backend sends for a layout of
// monitors that Wine cannot make, and how it takes input that the system refuses (a window with
// higher rights, a locked desktop) or a raise that it does not allow.
#pragma once
#include <windows.h>

namespace platform::win {

struct desktop_calls {
  UINT(WINAPI* send_input)(UINT, LPINPUT, int);
  int(WINAPI* get_system_metrics)(int);
  HDESK(WINAPI* open_input_desktop)(DWORD, BOOL, ACCESS_MASK);
  BOOL(WINAPI* close_desktop)(HDESK);
  BOOL(WINAPI* get_cursor_pos)(LPPOINT);
  HWND(WINAPI* window_from_point)(POINT);
  HWND(WINAPI* get_foreground_window)();
  BOOL(WINAPI* set_foreground_window)(HWND);
  DWORD(WINAPI* get_window_thread_process_id)(HWND, LPDWORD);
  HANDLE(WINAPI* open_process)(DWORD, BOOL, DWORD);
  BOOL(WINAPI* query_full_process_image_name)(HANDLE, DWORD, LPWSTR, PDWORD);
  BOOL(WINAPI* get_exit_code_process)(HANDLE, LPDWORD);
  BOOL(WINAPI* close_handle)(HANDLE);
  UINT(WINAPI* map_virtual_key)(UINT, UINT);
  ULONGLONG(WINAPI* tick_count)();
};

// The table in use: the system's functions unless a test has put others in (before any thread
// injects).
desktop_calls& desktop_table();
// The system's own functions.
desktop_calls desktop_calls_of_windows();

}  // namespace platform::win
