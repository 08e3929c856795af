// platform/windows/errors.cpp -- the thread's last error is the system's; texts from FormatMessageW.
#include "platform/errors.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/windows/wide.h"

namespace platform {
namespace {

struct errno_row {
  int e;
  uint32_t code;
};
// The runtime library's errno values that the layer passes on, with the system's code for each.
constexpr errno_row errno_rows[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED},  {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY}, {EINVAL, ERROR_INVALID_PARAMETER}, {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EEXIST, ERROR_FILE_EXISTS},     {ENOSPC, ERROR_DISK_FULL},       {EPERM, ERROR_ACCESS_DENIED},
};
constexpr uint32_t generic_failure = ERROR_GEN_FAILURE;

}  // namespace

uint32_t last_error() { return GetLastError(); }
void set_last_error(uint32_t code) { SetLastError(code); }

uint32_t set_last_error_from_errno(int e) {
  uint32_t code = e == 0 ? ERROR_SUCCESS : generic_failure;
  for (const errno_row& row : errno_rows)
    if (row.e == e) code = row.code;
  SetLastError(code);
  return code;
}

bool error_text(uint32_t code, char* buffer, uint32_t size) {
  wchar_t* text = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  DWORD n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || !text) {
    if (text) LocalFree(text);
    return false;
  }
  // The system's texts end in "\r\n"; one that does not gets it, as the report relies on it.
  char utf8[1024];
  int length = win::narrow(text, static_cast<int>(n), utf8, sizeof utf8 - 2);
  LocalFree(text);
  if (length < 0) return false;
  if (length < 2 || std::strcmp(utf8 + length - 2, "\r\n") != 0) {
    std::memcpy(utf8 + length, "\r\n", 3);
    length += 2;
  }
  if (static_cast<uint32_t>(length) >= size) return false;
  std::memcpy(buffer, utf8, static_cast<size_t>(length) + 1);
  return true;
}

}  // namespace platform
