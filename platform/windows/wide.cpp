// platform/windows/wide.cpp -- UTF-8 and UTF-16 through the system's converters.
#include "platform/windows/wide.h"

#include <windows.h>

#include <climits>

namespace platform::win {

std::wstring widen(const char* utf8) {
  if (!utf8 || !*utf8) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, w.data(), n) != n) return {};
  w.resize(static_cast<size_t>(n - 1));
  return w;
}

int narrow(const wchar_t* text, int length, char* out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  if (!text || length == 0) return 0;
  const int room = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out, room - 1, nullptr,
                              nullptr);
  if (n <= 0) return -1;
  // A NUL-terminated input brings its NUL along; a counted one does not.
  if (length < 0) --n;
  out[n] = '\0';
  return n;
}

}  // namespace platform::win
