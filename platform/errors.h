// platform/errors.h -- the calling thread's last error and the system's text for a code.
#pragma once
#include <cstdint>

namespace platform {

// Codes kept by the layer, in the meaning the rest of the server compares them with:
// system error codes (0 success, 2 file not found, 5 access denied, 1300 not all assigned, ...)
// and, for socket calls, Windows Sockets codes (10004 interrupted, 10054 reset, ...).
constexpr uint32_t error_success = 0;
constexpr uint32_t error_file_not_found = 2;
constexpr uint32_t error_access_denied = 5;
constexpr uint32_t error_invalid_handle = 6;
constexpr uint32_t error_not_enough_memory = 8;
constexpr uint32_t error_invalid_parameter = 87;
constexpr uint32_t error_not_all_assigned = 1300;
constexpr uint32_t error_fail = 0x80004005;  // E_FAIL

uint32_t last_error();
void set_last_error(uint32_t code);

// Stores the system code that has the meaning of errno `e`, and returns it.
uint32_t set_last_error_from_errno(int e);

// The system's text for `code`, ending in "\r\n", in the buffer given (NUL-terminated).
// Returns false, leaving the buffer untouched, when the code has no text.
bool error_text(uint32_t code, char* buffer, uint32_t size);

}  // namespace platform
