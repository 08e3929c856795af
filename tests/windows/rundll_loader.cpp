// tests/windows/rundll_loader.cpp -- loads the library named on the command line and runs its
// exported entry "_rundll@0", as a program that uses the export would. Exit 2: no library,
// 3: no entry; otherwise the entry's own end.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HMODULE library = LoadLibraryW(argv[1]);
  if (!library) {
    std::printf("LoadLibraryW failed: %lu\n", GetLastError());
    return 2;
  }
  using entry_call = int(WINAPI*)();
  auto entry = reinterpret_cast<entry_call>(reinterpret_cast<void*>(GetProcAddress(library, "_rundll@0")));
  if (!entry) {
    std::printf("no _rundll@0\n");
    return 3;
  }
  return entry();
}
