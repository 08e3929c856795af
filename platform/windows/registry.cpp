// platform/windows/registry.cpp -- the current user's registry, through the system's calls.
#include "platform/registry.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/windows/wide.h"

namespace platform {
namespace {

HKEY native(reg_key_t key) { return reinterpret_cast<HKEY>(key); }

bool is_text(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A text value as UTF-8, its NULs kept: the system stores UTF-16.
int32_t query_text(HKEY key, const wchar_t* name, std::string* text) {
  DWORD type = 0;
  DWORD size = 0;
  LONG r = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (r != ERROR_SUCCESS) return r;
  std::wstring wide(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
  r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(wide.data()), &size);
  if (r != ERROR_SUCCESS) return r;
  size_t units = size / sizeof(wchar_t);
  // A value stored without its terminating NUL reads as if it had one.
  if (units == 0 || wide[units - 1] != L'\0') wide[units++] = L'\0';
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(units), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return ERROR_INVALID_DATA;
  text->assign(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(units), text->data(), n, nullptr,
                      nullptr);
  return ERROR_SUCCESS;
}

}  // namespace

reg_key_t reg_current_user() { return reinterpret_cast<reg_key_t>(HKEY_CURRENT_USER); }

int32_t reg_open_key(reg_key_t key, const char* subkey, uint32_t options, uint32_t access,
                     reg_key_t* result) {
  if (!key || !result) return ERROR_INVALID_PARAMETER;
  HKEY opened = nullptr;
  LONG r = RegOpenKeyExW(native(key), win::widen(subkey).c_str(), options, access, &opened);
  *result = r == ERROR_SUCCESS ? reinterpret_cast<reg_key_t>(opened) : nullptr;
  return r;
}

int32_t reg_query_value(reg_key_t key, const char* value_name, uint32_t* type, void* data,
                        uint32_t* data_size) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (data && !data_size) return ERROR_INVALID_PARAMETER;
  const std::wstring name = win::widen(value_name);
  DWORD found = 0;
  DWORD size = 0;
  LONG r = RegQueryValueExW(native(key), name.c_str(), nullptr, &found, nullptr, &size);
  if (r != ERROR_SUCCESS) return r;
  if (type) *type = found;
  if (!is_text(found)) {
    if (!data_size) return ERROR_SUCCESS;
    size = *data_size;
    r = RegQueryValueExW(native(key), name.c_str(), nullptr, &found,
                         static_cast<BYTE*>(data), &size);
    *data_size = size;
    return r;
  }
  std::string text;
  r = query_text(native(key), name.c_str(), &text);
  if (r != ERROR_SUCCESS) return r;
  if (!data_size) return ERROR_SUCCESS;
  const uint32_t room = *data_size;
  *data_size = static_cast<uint32_t>(text.size());
  if (!data) return ERROR_SUCCESS;
  if (text.size() > room) return error_more_data;
  std::memcpy(data, text.data(), text.size());
  return ERROR_SUCCESS;
}

int32_t reg_close_key(reg_key_t key) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (native(key) == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  return RegCloseKey(native(key));
}

int32_t reg_create_key(reg_key_t key, const char* subkey, reg_key_t* result) {
  if (!key || !result) return ERROR_INVALID_PARAMETER;
  HKEY opened = nullptr;
  LONG r = RegCreateKeyExW(native(key), win::widen(subkey).c_str(), 0, nullptr, 0,
                           KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &opened, nullptr);
  *result = r == ERROR_SUCCESS ? reinterpret_cast<reg_key_t>(opened) : nullptr;
  return r;
}

int32_t reg_set_value(reg_key_t key, const char* value_name, uint32_t type, const void* data,
                      uint32_t data_size) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!data) return ERROR_INVALID_PARAMETER;
  const std::wstring name = win::widen(value_name);
  if (type == reg_dword) {
    if (data_size != sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
    return RegSetValueExW(native(key), name.c_str(), 0, REG_DWORD, static_cast<const BYTE*>(data), data_size);
  }
  if (type != reg_sz || data_size == 0 || static_cast<const char*>(data)[data_size - 1] != '\0')
    return ERROR_INVALID_PARAMETER;
  // The system stores UTF-16, its NUL included.
  const std::wstring text = win::widen(static_cast<const char*>(data));
  return RegSetValueExW(native(key), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace platform
