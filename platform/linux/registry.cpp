// platform/linux/registry.cpp -- the current user's registry as files in the text format of a
// registry export, one file per key below $XDG_CONFIG_HOME.
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace platform {

struct reg_value {
  std::string name;
  uint32_t type = reg_none;
  std::vector<uint8_t> data;
};

struct reg_key_object {
  std::string path;  // below HKEY_CURRENT_USER, components joined by backslashes
  std::vector<reg_value> values;
};

namespace {

constexpr int32_t result_success = 0;
constexpr int32_t result_not_found = static_cast<int32_t>(error_file_not_found);
constexpr int32_t result_invalid_handle = static_cast<int32_t>(error_invalid_handle);
constexpr int32_t result_out_of_memory = static_cast<int32_t>(error_not_enough_memory);
constexpr int32_t result_invalid_parameter = static_cast<int32_t>(error_invalid_parameter);

// A key file larger than this is not read.
constexpr size_t max_key_file = 1 << 20;
constexpr std::string_view software_key = "SOFTWARE";
constexpr std::string_view root_name = "HKEY_CURRENT_USER";
constexpr std::string_view file_suffix = ".reg";
constexpr std::string_view dword_prefix = "dword:";
constexpr std::string_view hex_prefix = "hex";
constexpr size_t dword_digits_max = 8;
constexpr char separator = '\\';

reg_key_object current_user_root;

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool starts_folded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_folded(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses 1 to `max_digits` hexadecimal digits, the whole of `text`.
bool parse_hex_number(std::string_view text, size_t max_digits, uint32_t* value) {
  if (text.empty() || text.size() > max_digits) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d = hex_digit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

// The folder that holds the registry files.
bool config_home(std::string* home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative XDG_CONFIG_HOME is to be ignored.
  if (xdg && xdg[0] == '/') {
    *home = xdg;
    return true;
  }
  const char* user_home = std::getenv("HOME");
  std::string base;
  if (user_home && user_home[0] == '/') {
    base = user_home;
  } else {
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
    base = found->pw_dir;
  }
  *home = base + "/.config";
  return true;
}

// The file name a key's path maps to: false when the key has none (outside SOFTWARE, or a
// component that is empty or would leave the folder). `folder` gets the path without suffix.
bool key_file(const std::string& key_path, std::string* folder) {
  std::string home;
  if (!config_home(&home)) return false;
  std::string_view rest = key_path;
  size_t cut = rest.find(separator);
  if (!equal_folded(rest.substr(0, cut), software_key)) return false;
  std::string path = home;
  while (cut != std::string_view::npos) {
    rest.remove_prefix(cut + 1);
    cut = rest.find(separator);
    std::string_view component = rest.substr(0, cut);
    if (component.empty() || component == "." || component == ".." ||
        component.find('/') != std::string_view::npos)
      return false;
    path += '/';
    path += component;
  }
  *folder = std::move(path);
  return true;
}

void append_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Registry exports are UTF-16LE with a byte-order mark; older ones and hand-written files are
// ASCII or UTF-8. The text comes back as UTF-8.
std::string decode_text(const std::string& bytes) {
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
  if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE') return bytes;
  std::string text;
  text.reserve(bytes.size() / 2);
  auto unit = [&bytes](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
  };
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(&text, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    append_utf8(&text, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return text;
}

// A quoted text with \\ and \" escapes at the start of `s`; `s` is left after the closing quote.
bool parse_quoted(std::string_view* s, std::string* out) {
  if (s->empty() || s->front() != '"') return false;
  out->clear();
  for (size_t i = 1; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s->size()) return false;
      c = (*s)[++i];
    }
    *out += c;
  }
  return false;
}

// "hex:aa,bb" (REG_BINARY) or "hex(t):aa,bb" (type t), bytes separated by commas.
bool parse_hex_value(std::string_view s, reg_value* value) {
  s.remove_prefix(hex_prefix.size());
  value->type = reg_binary;
  if (!s.empty() && s.front() == '(') {
    size_t close = s.find(')');
    if (close == std::string_view::npos ||
        !parse_hex_number(s.substr(1, close - 1), dword_digits_max, &value->type))
      return false;
    s.remove_prefix(close + 1);
  }
  if (s.empty() || s.front() != ':') return false;
  s.remove_prefix(1);
  value->data.clear();
  if (trim(s).empty()) return true;
  while (true) {
    size_t comma = s.find(',');
    uint32_t byte;
    if (!parse_hex_number(trim(s.substr(0, comma)), 2, &byte)) return false;
    value->data.push_back(static_cast<uint8_t>(byte));
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// The value part after '=': false for anything malformed. *deleted for "-".
bool parse_data(std::string_view s, reg_value* value, bool* deleted) {
  *deleted = false;
  if (s == "-") {
    *deleted = true;
    return true;
  }
  if (!s.empty() && s.front() == '"') {
    std::string text;
    if (!parse_quoted(&s, &text) || !trim(s).empty()) return false;
    value->type = reg_sz;
    value->data.assign(text.begin(), text.end());
    value->data.push_back(0);
    return true;
  }
  if (starts_folded(s, dword_prefix)) {
    uint32_t v;
    if (!parse_hex_number(s.substr(dword_prefix.size()), dword_digits_max, &v)) return false;
    value->type = reg_dword;
    value->data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                   static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return true;
  }
  if (starts_folded(s, hex_prefix)) return parse_hex_value(s, value);
  return false;
}

void set_value(std::vector<reg_value>* values, reg_value&& value, bool deleted) {
  for (auto it = values->begin(); it != values->end(); ++it) {
    if (!equal_folded(it->name, value.name)) continue;
    if (deleted)
      values->erase(it);
    else
      *it = std::move(value);
    return;
  }
  if (!deleted) values->push_back(std::move(value));
}

// One value line: "name"=data, or @=data for the default value. Malformed lines change nothing.
void parse_value_line(std::string_view line, std::vector<reg_value>* values) {
  reg_value value;
  if (!line.empty() && line.front() == '@') {
    line.remove_prefix(1);
  } else if (!parse_quoted(&line, &value.name)) {
    return;
  }
  line = trim(line);
  if (line.empty() || line.front() != '=') return;
  bool deleted;
  if (!parse_data(trim(line.substr(1)), &value, &deleted)) return;
  set_value(values, std::move(value), deleted);
}

// Reads the values of the key `key_path` from the text of its file. Lines before any [key]
// line, and those under the key's own [HKEY_CURRENT_USER\...] line, belong to it; lines under
// another key's heading do not. A line that ends in a backslash goes on in the next line.
void parse_key_text(std::string_view text, const std::string& key_path,
                    std::vector<reg_value>* values) {
  std::string own_heading = std::string(root_name) + separator + key_path;
  bool in_key = true;
  std::string line;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view physical = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    bool continues = !physical.empty() && physical.back() == '\\';
    if (continues) physical.remove_suffix(1);
    line += physical;
    if (continues && !text.empty()) continue;

    std::string_view whole = trim(line);
    if (!whole.empty() && whole.front() == '[') {
      in_key = whole.back() == ']' && equal_folded(whole.substr(1, whole.size() - 2), own_heading);
    } else if (in_key) {
      parse_value_line(whole, values);
    }
    line.clear();
  }
}

// Reads a whole file into `bytes`: 0, 2 when there is no such file, else an error code.
int32_t read_file(const std::string& path, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return result_not_found;
    return static_cast<int32_t>(set_last_error_from_errno(errno));
  }
  struct stat info;
  int32_t result = result_success;
  if (fstat(fd, &info) != 0) {
    result = static_cast<int32_t>(set_last_error_from_errno(errno));
  } else if (!S_ISREG(info.st_mode)) {
    result = result_not_found;
  } else if (static_cast<size_t>(info.st_size) > max_key_file) {
    result = result_out_of_memory;
  } else {
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = static_cast<int32_t>(set_last_error_from_errno(errno));
        break;
      }
      if (n == 0) break;
      if (bytes->size() + static_cast<size_t>(n) > max_key_file) {
        result = result_out_of_memory;
        break;
      }
      bytes->append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  return result;
}

bool is_folder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes `folder` and the folders above it that are missing, each for its owner only.
bool make_folders(const std::string& folder) {
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at < folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return is_folder(folder);
}

// A text in the file's quotes: backslashes and quotes escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The text as the file holds it: UTF-16LE after an export's byte-order mark, else as it is.
// False when an ASCII-only widening cannot hold it.
bool encoded_for(const std::string& head, const std::string& text, std::string* out) {
  if (head.size() < 2 || head[0] != '\xFF' || head[1] != '\xFE') {
    *out = text;
    return true;
  }
  out->clear();
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    *out += c;
    *out += '\0';
  }
  return true;
}

}  // namespace

reg_key_t reg_current_user() { return &current_user_root; }

int32_t reg_open_key(reg_key_t key, const char* subkey, uint32_t, uint32_t, reg_key_t* result) {
  if (!result) return result_invalid_parameter;
  *result = nullptr;
  if (!key) return result_invalid_handle;
  auto* opened = new (std::nothrow) reg_key_object;
  if (!opened) return result_out_of_memory;
  opened->path = key->path;
  if (subkey && subkey[0]) {
    if (!opened->path.empty()) opened->path += separator;
    opened->path += subkey;
  }

  std::string folder;
  std::string bytes;
  int32_t rc = key_file(opened->path, &folder) ? read_file(folder + std::string(file_suffix), &bytes)
                                               : result_not_found;
  if (rc == result_not_found && !folder.empty() && is_folder(folder)) rc = result_success;
  if (rc != result_success) {
    delete opened;
    return rc;
  }
  parse_key_text(decode_text(bytes), opened->path, &opened->values);
  *result = opened;
  return result_success;
}

int32_t reg_query_value(reg_key_t key, const char* value_name, uint32_t* type, void* data,
                        uint32_t* data_size) {
  if (!key) return result_invalid_handle;
  if (data && !data_size) return result_invalid_parameter;
  std::string_view name = value_name ? value_name : "";
  for (const reg_value& value : key->values) {
    if (!equal_folded(value.name, name)) continue;
    if (type) *type = value.type;
    auto size = static_cast<uint32_t>(value.data.size());
    if (!data_size) return result_success;
    bool fits = *data_size >= size;
    *data_size = size;
    if (!data) return result_success;
    if (!fits) return error_more_data;
    if (size) std::memcpy(data, value.data.data(), size);
    return result_success;
  }
  return result_not_found;
}

int32_t reg_create_key(reg_key_t key, const char* subkey, reg_key_t* result) {
  int32_t rc = reg_open_key(key, subkey, 0, key_query_value | key_set_value, result);
  if (rc != result_not_found) return rc;
  auto* made = new (std::nothrow) reg_key_object;
  if (!made) return result_out_of_memory;
  made->path = key->path;
  if (subkey && subkey[0]) {
    if (!made->path.empty()) made->path += separator;
    made->path += subkey;
  }
  std::string folder;
  if (!key_file(made->path, &folder)) {
    delete made;
    return result_not_found;
  }
  *result = made;
  return result_success;
}

int32_t reg_set_value(reg_key_t key, const char* value_name, uint32_t type, const void* data,
                      uint32_t data_size) {
  if (!key) return result_invalid_handle;
  if (!data || !value_name) return result_invalid_parameter;
  reg_value value;
  value.name = value_name;
  value.type = type;
  const auto* bytes = static_cast<const uint8_t*>(data);
  value.data.assign(bytes, bytes + data_size);
  std::string line = quoted(value.name) + "=";
  if (type == reg_dword && data_size == 4) {
    uint32_t v = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", v);
    line += text;
  } else if (type == reg_sz && data_size > 0 && bytes[data_size - 1] == 0 &&
             std::memchr(bytes, 0, data_size) == bytes + data_size - 1 &&
             !std::memchr(bytes, '\n', data_size) && !std::memchr(bytes, '\r', data_size)) {
    line += quoted(std::string_view(reinterpret_cast<const char*>(bytes), data_size - 1));
  } else {
    return result_invalid_parameter;
  }

  std::string folder;
  if (!key_file(key->path, &folder)) return result_not_found;
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos || !make_folders(folder.substr(0, slash)))
    return static_cast<int32_t>(set_last_error_from_errno(errno ? errno : ENOENT));
  const std::string path = folder + std::string(file_suffix);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return static_cast<int32_t>(set_last_error_from_errno(errno));
  // Whatever its mode was, the file may hold a secret from now on.
  int32_t rc = result_success;
  char head[2] = {};
  struct stat info;
  if (fchmod(fd, 0600) != 0 || fstat(fd, &info) != 0) {
    rc = static_cast<int32_t>(set_last_error_from_errno(errno));
  } else {
    const ssize_t got = info.st_size >= 2 ? pread(fd, head, sizeof head, 0) : 0;
    const std::string start(head, got > 0 ? static_cast<size_t>(got) : 0);
    // The value goes under the key's own heading, after whatever the file holds: a later line
    // of a value replaces an earlier one when the file is read.
    std::string text = info.st_size == 0 ? "Windows Registry Editor Version 5.00\n" : "";
    text += "\n[" + std::string(root_name) + separator + key->path + "]\n" + line + "\n";
    std::string encoded;
    if (!encoded_for(start, text, &encoded))
      rc = result_invalid_parameter;
    else if (!write_all(fd, encoded))
      rc = static_cast<int32_t>(set_last_error_from_errno(errno ? errno : EIO));
  }
  close(fd);
  if (rc == result_success) set_value(&key->values, std::move(value), false);
  return rc;
}

int32_t reg_close_key(reg_key_t key) {
  if (!key) return result_invalid_handle;
  if (key != &current_user_root) delete key;
  return result_success;
}

}  // namespace platform
