// platform/windows/wide.h -- UTF-8 and the system's UTF-16, both ways.
#pragma once
#include <cstddef>
#include <string>

namespace platform::win {

// The UTF-16 form of a NUL-terminated UTF-8 text; empty for null or malformed text.
std::wstring widen(const char* utf8);
// Writes the UTF-8 form of `length` UTF-16 units (-1: NUL-terminated) into `out`, NUL-terminated.
// The number of bytes before the NUL, or -1 when it does not fit or the text is malformed.
int narrow(const wchar_t* text, int length, char* out, size_t size);

}  // namespace platform::win
