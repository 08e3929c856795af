// server/registry.h -- reading one 32-bit value from the current user's registry.
#pragma once
#include <cstdint>

#include "platform/registry.h"

// 0 with *result set; otherwise the open or query error (2 for a missing key or value), or
// E_FAIL when the value is not a REG_DWORD of exactly 4 bytes. *result is trusted only on 0.
uint32_t read_reg_dword(platform::reg_key_t root, const char* subkey, const char* name,
                        uint32_t* result);

// 0 with the REG_SZ value's text (its NUL included, at most `size` bytes) in `text`; otherwise
// the open or query error, or E_FAIL when the value is not a text that fits.
uint32_t read_reg_text(platform::reg_key_t root, const char* subkey, const char* name, char* text,
                       uint32_t size);
// Sets the REG_SZ value `name` to `text`, creating the key when it is missing: 0 or the error.
uint32_t write_reg_text(platform::reg_key_t root, const char* subkey, const char* name, const char* text);
