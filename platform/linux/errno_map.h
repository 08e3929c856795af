// platform/linux/errno_map.h -- errno to system error codes and Windows Sockets codes (one table).
#pragma once
#include <cstdint>

namespace platform {

// The system error code with errno's meaning (a generic code where there is none).
uint32_t system_code_from_errno(int e);
// The Windows Sockets code with errno's meaning.
uint32_t socket_code_from_errno(int e);
// The errno behind a system or Windows Sockets code; false when the code has none.
bool errno_from_code(uint32_t code, int* e);

}  // namespace platform
