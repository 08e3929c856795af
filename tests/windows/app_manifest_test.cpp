// tests/windows/app_manifest_test.cpp -- the manifest built into q_velloro.exe (next to this
// folder): read back from the program's resources as Windows finds it, with the settings it must
// carry. What Windows makes of them (DPI scaling, long paths, the version it reports) Wine does
// not show.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

std::wstring program_path() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path = path.substr(0, path.find_last_of(L"\\/"));  // tests
  path = path.substr(0, path.find_last_of(L"\\/"));  // the build folder
  return path + L"\\q_velloro.exe";
}

TEST(Manifest, TheProgramCarriesItsManifest) {
  HMODULE program = LoadLibraryExW(program_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(program, nullptr) << GetLastError();
  // Resource 1 of type 24: the one Windows reads when it creates the process.
  HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << GetLastError();
  HGLOBAL loaded = LoadResource(program, found);
  ASSERT_NE(loaded, nullptr);
  const char* bytes = static_cast<const char*>(LockResource(loaded));
  std::string text(bytes, SizeofResource(program, found));
  const char* wanted[] = {
      "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
      ">PerMonitorV2, PerMonitor</dpiAwareness>",
      ">true/pm</dpiAware>",
      ">true</longPathAware>",
      "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
      "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
      "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
      "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
      "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
  };
  for (const char* w : wanted) EXPECT_NE(text.find(w), std::string::npos) << w;
  EXPECT_EQ(text.rfind("<?xml", 0), 0u) << "the text starts with the XML declaration";
  FreeLibrary(program);
}

}  // namespace
