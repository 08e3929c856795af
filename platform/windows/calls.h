// platform/windows/calls.h -- the system calls whose effect Wine does not show (physical pages,
// the thread stack reservation and the ending of a thread, the keep-alive options, the console's
// selection mode, the adapters' gateways, the token's close), made through a table that a test may fill with its
// own functions to see exactly what the layer asks for.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

namespace platform::win {

struct system_calls {
  HANDLE(WINAPI* create_thread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                LPDWORD);
  BOOL(WINAPI* allocate_user_physical_pages)(HANDLE, PULONG_PTR, PULONG_PTR);
  LPVOID(WINAPI* virtual_alloc)(LPVOID, SIZE_T, DWORD, DWORD);
  BOOL(WINAPI* map_user_physical_pages)(PVOID, ULONG_PTR, PULONG_PTR);
  BOOL(WINAPI* free_user_physical_pages)(HANDLE, PULONG_PTR, PULONG_PTR);
  BOOL(WINAPI* virtual_free)(LPVOID, SIZE_T, DWORD);
  int(WSAAPI* set_socket_option)(SOCKET, int, int, const char*, int);
  BOOL(WINAPI* terminate_thread)(HANDLE, DWORD);
  BOOL(WINAPI* get_console_mode)(HANDLE, LPDWORD);
  BOOL(WINAPI* set_console_mode)(HANDLE, DWORD);
  ULONG(WINAPI* get_adapters_addresses)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
  BOOL(WINAPI* open_process_token)(HANDLE, DWORD, PHANDLE);
  BOOL(WINAPI* close_handle)(HANDLE);
};

// The table in use: the system's own functions unless a test has put others in (before any
// thread uses them). Made on first use, so that static initialisers of other files may call.
system_calls& calls();
// The system's own functions.
system_calls system_calls_of_windows();

}  // namespace platform::win
