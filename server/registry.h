// server/registry.h -- reading one 32-bit value from the current user's registry.
#pragma once
#include <cstdint>

#include "platform/registry.h"

// 0 with *result set; otherwise the open or query error (2 for a missing key or value), or
// E_FAIL when the value is not a REG_DWORD of exactly 4 bytes. *result is trusted only on 0.
uint32_t read_reg_dword(platform::reg_key_t root, const char* subkey, const char* name,
                        uint32_t* result);
