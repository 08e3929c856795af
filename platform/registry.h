// platform/registry.h -- the current user's registry: open a key, query a value, close the key;
// and, for the values the server keeps itself, create a key and set a value. Results are system
// error codes, as the registry calls give them.
#pragma once
#include <cstdint>

namespace platform {

struct reg_key_object;
using reg_key_t = reg_key_object*;

// Value types.
constexpr uint32_t reg_none = 0;
constexpr uint32_t reg_sz = 1;
constexpr uint32_t reg_expand_sz = 2;
constexpr uint32_t reg_binary = 3;
constexpr uint32_t reg_dword = 4;
constexpr uint32_t reg_multi_sz = 7;
constexpr uint32_t reg_qword = 11;

// Access rights for querying and setting values.
constexpr uint32_t key_query_value = 0x0001;
constexpr uint32_t key_set_value = 0x0002;

// Results besides 0 (success): 2 for a missing key or value, 5 when the key cannot be read,
// 6 for a null handle, 87 for a bad argument, and this one for a buffer too small.
constexpr int32_t error_more_data = 234;

// The predefined key HKEY_CURRENT_USER. It needs no opening and closing it does nothing.
reg_key_t reg_current_user();

// Opens `subkey` (backslash-separated, UTF-8) below `key`. On Windows that is the registry's own
// key. On Linux the key HKEY_CURRENT_USER\SOFTWARE\<a>\<b>\<c> is the file $XDG_CONFIG_HOME/<a>/<b>/<c>.reg
// ($HOME/.config when XDG_CONFIG_HOME is unset), in the text format of a registry export; a key
// whose file is missing exists when a folder of its name does (holding its subkeys), without
// values. The file is read once, here. `options` and `access` are taken as given: every key
// opens for reading only. On success *result holds a key to close with reg_close_key.
int32_t reg_open_key(reg_key_t key, const char* subkey, uint32_t options, uint32_t access,
                     reg_key_t* result);

// Queries the value `value_name` (null or empty: the key's default value), matched without
// regard to case. On success and on error_more_data, *type (when not null) holds the type and
// *data_size the size of the data; with `data` null only those are given. The data is copied
// only when it fits in *data_size bytes: a REG_DWORD is 4 bytes little-endian, a REG_QWORD 8, a
// string UTF-8 with its terminating NUL.
int32_t reg_query_value(reg_key_t key, const char* value_name, uint32_t* type, void* data,
                        uint32_t* data_size);

// Opens `subkey` below `key` as reg_open_key does, for querying and setting values, creating it
// when it is missing. On Linux the key's file is made only when a value is set.
int32_t reg_create_key(reg_key_t key, const char* subkey, reg_key_t* result);

// Sets the value `value_name` of a key from reg_create_key: a REG_SZ (`data` UTF-8 text of
// `data_size` bytes, its NUL included) or a REG_DWORD (4 bytes little-endian); 87 for any other
// type. On Linux the value is written into the key's file, which is made (with its folders)
// when missing, and which is readable by its owner only afterwards (mode 0600): it may hold a
// secret.
int32_t reg_set_value(reg_key_t key, const char* value_name, uint32_t type, const void* data,
                      uint32_t data_size);

// Closes a key from reg_open_key or reg_create_key. 0, or 6 for a null handle.
int32_t reg_close_key(reg_key_t key);

}  // namespace platform
