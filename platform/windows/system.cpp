// platform/windows/system.cpp -- the version test, page sizes, the large-page minimum, the locale
// and the priority, from the system's own calls.
#include "platform/system.h"

#include <windows.h>

#include <clocale>

namespace platform {
namespace {

constexpr const wchar_t* process_locale = L"bg-BG";
using large_page_minimum_call = SIZE_T(WINAPI*)();

}  // namespace

bool version_at_least(unsigned major, unsigned minor, unsigned service_pack_major) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = static_cast<WORD>(service_pack_major);
  ULONGLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                            mask) != 0;
}

system_info get_system_info() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return {info.dwPageSize, info.dwAllocationGranularity};
}

uint32_t large_page_minimum() {
  // Looked up rather than linked, so that a system without the call still starts.
  HMODULE kernel = LoadLibraryExW(L"kernel32.dll", nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (!kernel) return 0;
  auto call = reinterpret_cast<large_page_minimum_call>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "GetLargePageMinimum")));
  SIZE_T minimum = call ? call() : 0;
  FreeLibrary(kernel);
  return static_cast<uint32_t>(minimum);
}

void set_process_locale() { (void)_wsetlocale(LC_ALL, process_locale); }

void raise_priority() {
  (void)SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
  (void)SetProcessPriorityBoost(GetCurrentProcess(), TRUE);
}

}  // namespace platform
