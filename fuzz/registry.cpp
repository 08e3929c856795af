// fuzz/registry.cpp -- the registry-file reader: any file as the key's .reg file.
//
// The fuzzer's bytes are written as the file of HKEY_CURRENT_USER\SOFTWARE\dornhelm\framewick\pen
// below a private XDG_CONFIG_HOME, and the key is opened and queried as the configuration does
// (a REG_DWORD into 4 bytes) and as other callers may (size first, then exactly that much).
// Checked: the results are the registry's codes; a value is copied only into room that holds
// it (the buffers are exactly the size given), and a short buffer gets the size it needs; the
// same file read twice gives the same answers. (A value's size need not match its type: the
// export format allows hex(4) and hex(b) of any length, and the caller checks both.) The private
// folder is removed when the run ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/registry.h"

namespace {

constexpr char key_path[] = "SOFTWARE\\dornhelm\\framewick\\pen";
std::string home;
std::string key_file;

// The private folder and what the run wrote into it.
void remove_home() {
  std::string dir = home + "/dornhelm/framewick";
  (void)unlink(key_file.c_str());
  (void)rmdir(dir.c_str());
  (void)rmdir((home + "/dornhelm").c_str());
  (void)rmdir(home.c_str());
}

struct answer {
  int32_t rc;
  uint32_t type;
  uint32_t size;
  std::vector<uint8_t> data;
  bool operator==(const answer&) const = default;
};

bool known_result(int32_t rc) { return rc == 0 || rc == 2 || rc == platform::error_more_data; }

answer query(platform::reg_key_t key, const char* name) {
  answer a{};
  // Size first, then a buffer of exactly that size.
  uint32_t type = 0;
  uint32_t size = 0;
  a.rc = platform::reg_query_value(key, name, &type, nullptr, &size);
  Q_FUZZ_CHECK(known_result(a.rc), "size query gives %d", a.rc);
  if (a.rc != 0) return a;
  a.type = type;
  a.size = size;
  a.data.resize(size);
  a.data.shrink_to_fit();
  uint32_t given = size;
  int32_t rc = platform::reg_query_value(key, name, &type, a.data.empty() ? nullptr : a.data.data(), &given);
  Q_FUZZ_CHECK(rc == 0 && given == size && type == a.type, "exact query gives %d, %u of %u", rc, given, size);
  if (size > 0) {
    // One byte too little: nothing copied, the size said again.
    std::vector<uint8_t> small(size - 1);
    small.shrink_to_fit();
    uint32_t room = size - 1;
    rc = platform::reg_query_value(key, name, nullptr, small.empty() ? nullptr : small.data(), &room);
    if (!small.empty()) Q_FUZZ_CHECK(rc == platform::error_more_data && room == size, "short buffer gives %d", rc);
  }
  return a;
}

std::vector<answer> read_key() {
  std::vector<answer> answers;
  platform::reg_key_t key = nullptr;
  int32_t rc = platform::reg_open_key(platform::reg_current_user(), key_path, 0, platform::key_query_value, &key);
  Q_FUZZ_CHECK(rc == 0 || rc == 2 || rc == 5 || rc == 8, "open gives %d", rc);
  answers.push_back({rc, 0, 0, {}});
  if (rc != 0) return answers;
  // The configuration's own read: a REG_DWORD into a 4-byte variable.
  uint32_t value = 0;
  uint32_t type = 0;
  uint32_t size = sizeof value;
  rc = platform::reg_query_value(key, "use_mickeys", &type, &value, &size);
  Q_FUZZ_CHECK(known_result(rc), "use_mickeys gives %d", rc);
  if (rc == 0) Q_FUZZ_CHECK(size <= 4, "copied %u bytes into 4", size);
  for (const char* name : {"use_mickeys", "", "name", "USE_MICKEYS"}) answers.push_back(query(key, name));
  Q_FUZZ_CHECK(platform::reg_close_key(key) == 0, "close");
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/q_fuzz_registry_XXXXXX";
  if (!mkdtemp(folder)) fuzz::fail(__FILE__, __LINE__, "mkdtemp", "%s", folder);
  home = folder;
  fuzz::at_end(remove_home);
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  std::string dir = home;
  for (const char* part : {"/dornhelm", "/framewick"}) {
    dir += part;
    mkdir(dir.c_str(), 0700);
  }
  key_file = dir + "/pen.reg";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(key_file.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::vector<answer> first = read_key();
  Q_FUZZ_CHECK(read_key() == first, "the same file gives other answers");
  return 0;
}
