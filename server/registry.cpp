// server/registry.cpp -- read_reg_dword over the platform's registry calls.
#include "server/registry.h"

#include <cstring>

#include "platform/errors.h"

uint32_t read_reg_dword(platform::reg_key_t root, const char* subkey, const char* name,
                        uint32_t* result) {
  platform::reg_key_t key = nullptr;
  int32_t opened = platform::reg_open_key(root, subkey, 0, platform::key_query_value, &key);
  if (opened != 0) return static_cast<uint32_t>(opened);
  uint32_t type = platform::reg_none;
  uint32_t size = sizeof *result;
  int32_t queried = platform::reg_query_value(key, name, &type, result, &size);
  (void)platform::reg_close_key(key);
  if (queried != 0) return static_cast<uint32_t>(queried);
  return size == sizeof *result && type == platform::reg_dword ? 0 : platform::error_fail;
}

uint32_t read_reg_text(platform::reg_key_t root, const char* subkey, const char* name, char* text,
                       uint32_t size) {
  platform::reg_key_t key = nullptr;
  int32_t opened = platform::reg_open_key(root, subkey, 0, platform::key_query_value, &key);
  if (opened != 0) return static_cast<uint32_t>(opened);
  uint32_t type = platform::reg_none;
  uint32_t got = size;
  int32_t queried = platform::reg_query_value(key, name, &type, text, &got);
  (void)platform::reg_close_key(key);
  if (queried != 0) return static_cast<uint32_t>(queried);
  return type == platform::reg_sz && got > 0 && got <= size && text[got - 1] == '\0' ? 0 : platform::error_fail;
}

uint32_t write_reg_text(platform::reg_key_t root, const char* subkey, const char* name, const char* text) {
  platform::reg_key_t key = nullptr;
  int32_t made = platform::reg_create_key(root, subkey, &key);
  if (made != 0) return static_cast<uint32_t>(made);
  int32_t set = platform::reg_set_value(key, name, platform::reg_sz, text,
                                        static_cast<uint32_t>(std::strlen(text) + 1));
  (void)platform::reg_close_key(key);
  return static_cast<uint32_t>(set);
}
