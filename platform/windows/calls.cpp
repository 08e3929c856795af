// platform/windows/calls.cpp -- the table of replaceable system calls, filled with the system's.
#include "platform/windows/calls.h"

namespace platform::win {

system_calls system_calls_of_windows() {
  return {CreateThread,        AllocateUserPhysicalPages, VirtualAlloc, MapUserPhysicalPages,
          FreeUserPhysicalPages, VirtualFree,             setsockopt,   TerminateThread,
          GetConsoleMode,      SetConsoleMode,            GetAdaptersAddresses,
          OpenProcessToken,    CloseHandle};
}

system_calls& calls() {
  static system_calls table = system_calls_of_windows();
  return table;
}

}  // namespace platform::win
