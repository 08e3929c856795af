// tests/platform_registry_test.cpp -- the registry as files: key to file name, the export format's
// value lines, and the results of open, query and close as a registry reader relies on them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>

#include "platform/registry.h"

namespace {

using platform::reg_key_t;

constexpr const char pen_key[] = "SOFTWARE\\dornhelm\\framewick\\pen";
constexpr const char value_name[] = "use_mickeys";
constexpr const char export_head[] =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_CURRENT_USER\\SOFTWARE\\dornhelm\\framewick\\pen]\r\n";

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/q_registry_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    std::string command = "rm -rf '" + home_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Writes the pen key's file with `text` as its bytes.
  void write_pen(const std::string& text, const std::string& home = "") {
    std::string base = home.empty() ? home_ : home;
    for (const char* folder : {"/dornhelm", "/dornhelm/framewick"}) mkdir((base + folder).c_str(), 0700);
    std::ofstream(base + "/dornhelm/framewick/pen.reg", std::ios::binary) << text;
  }

  // Opens the pen key, queries use_mickeys into a 4-byte variable as a DWORD reader does.
  struct dword_query {
    int32_t open = -1;
    int32_t query = -1;
    uint32_t type = 0xFFFF;
    uint32_t size = 0;
    uint32_t value = 0xAAAAAAAA;
  };
  dword_query query_pen() {
    dword_query q;
    reg_key_t key = nullptr;
    q.open = platform::reg_open_key(platform::reg_current_user(), pen_key, 0,
                                    platform::key_query_value, &key);
    if (q.open != 0) return q;
    q.size = sizeof q.value;
    q.query = platform::reg_query_value(key, value_name, &q.type, &q.value, &q.size);
    EXPECT_EQ(platform::reg_close_key(key), 0);
    return q;
  }

  std::string home_;
};

TEST_F(Registry, MissingFileIsAMissingKey) {
  reg_key_t key = reinterpret_cast<reg_key_t>(1);
  EXPECT_EQ(platform::reg_open_key(platform::reg_current_user(), pen_key, 0,
                                   platform::key_query_value, &key),
            2);
  EXPECT_EQ(key, nullptr);
}

TEST_F(Registry, FolderWithoutFileIsAKeyWithoutValues) {
  write_pen("");
  reg_key_t key = nullptr;
  ASSERT_EQ(platform::reg_open_key(platform::reg_current_user(), "SOFTWARE\\dornhelm\\framewick",
                                   0, platform::key_query_value, &key),
            0);
  uint32_t size = 4;
  uint32_t value = 0;
  EXPECT_EQ(platform::reg_query_value(key, value_name, nullptr, &value, &size), 2);
  EXPECT_EQ(platform::reg_close_key(key), 0);
}

struct value_case {
  const char* what;
  std::string file;
  int32_t query;
  uint32_t type;
  uint32_t size;
  uint32_t value;  // checked when the query succeeds with 4 bytes
};

// Test listings name a case by what it shows.
void PrintTo(const value_case& c, std::ostream* os) { *os << c.what; }

class RegistryValues : public Registry, public ::testing::WithParamInterface<value_case> {};

TEST_P(RegistryValues, QueryAsADwordReaderSeesIt) {
  const value_case& c = GetParam();
  write_pen(c.file);
  dword_query q = query_pen();
  ASSERT_EQ(q.open, 0);
  EXPECT_EQ(q.query, c.query);
  if (c.query == 2) return;
  EXPECT_EQ(q.type, c.type);
  EXPECT_EQ(q.size, c.size);
  if (c.query == 0 && c.size == 4) {
    EXPECT_EQ(q.value, c.value);
  }
  if (c.query != 0) {
    EXPECT_EQ(q.value, 0xAAAAAAAAu) << "nothing is written when it does not fit";
  }
}

const std::string head = export_head;

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryValues,
    ::testing::Values(
        value_case{"zero", head + "\"use_mickeys\"=dword:00000000\r\n", 0, 4, 4, 0},
        value_case{"seven", head + "\"use_mickeys\"=dword:00000007\r\n", 0, 4, 4, 7},
        value_case{"little-endian dword", "\"use_mickeys\"=dword:12345678\n", 0, 4, 4, 0x12345678},
        value_case{"no heading, no line ends", "\"use_mickeys\"=dword:1", 0, 4, 4, 1},
        value_case{"name without regard to case", "\"USE_Mickeys\"=DWORD:0000000a\n", 0, 4, 4, 10},
        value_case{"missing value", head + "\"other\"=dword:00000001\r\n", 2, 0, 0, 0},
        value_case{"empty file", "", 2, 0, 0, 0},
        // A string "1" fits the 4 bytes but has another type.
        value_case{"short string", head + "\"use_mickeys\"=\"1\"\r\n", 0, 1, 2, 0},
        value_case{"long string", head + "\"use_mickeys\"=\"yes please\"\r\n", 234, 1, 11, 0},
        value_case{"qword", head + "\"use_mickeys\"=hex(b):07,00,00,00,00,00,00,00\r\n", 234, 11, 8, 0},
        value_case{"binary of four bytes", head + "\"use_mickeys\"=hex:07,00,00,00\r\n", 0, 3, 4, 7},
        value_case{"continued hex", head + "\"use_mickeys\"=hex(b):07,00,00,\\\r\n  00,00,00,00,00\r\n", 234, 11, 8, 0},
        value_case{"later line wins", "\"use_mickeys\"=dword:1\n\"use_mickeys\"=dword:0\n", 0, 4, 4, 0},
        value_case{"deleted", "\"use_mickeys\"=dword:1\n\"use_mickeys\"=-\n", 2, 0, 0, 0},
        value_case{"spaces around =", "\"use_mickeys\" = dword:00000003 \n", 0, 4, 4, 3},
        // Malformed lines are skipped; the good one among them stands.
        value_case{"malformed lines skipped",
                   "\"use_mickeys\"=dword:zz\n"
                   "\"use_mickeys\"=dword:000000001\n"
                   "\"use_mickeys\"=dword:\n"
                   "use_mickeys=dword:00000009\n"
                   "\"use_mickeys=dword:00000009\n"
                   "\"use_mickeys\"=hex:1g,00\n"
                   "\"use_mickeys\"=hex(b:00\n"
                   "\"use_mickeys\"=\"unterminated\n"
                   "\"use_mickeys\"=\"text\" trailing\n"
                   "; \"use_mickeys\"=dword:00000009\n"
                   "\"use_mickeys\"=dword:00000005\n"
                   "\"use_mickeys\"=dword:-1\n",
                   0, 4, 4, 5},
        value_case{"only malformed lines", "\"use_mickeys\"=dword:zz\n\"use_mickeys\"dword:1\n", 2, 0, 0, 0},
        // Values under another key's heading belong to that key.
        value_case{"other key's heading",
                   "[HKEY_CURRENT_USER\\SOFTWARE\\dornhelm\\framewick\\pen\\sub]\n\"use_mickeys\"=dword:1\n",
                   2, 0, 0, 0},
        value_case{"own heading after another",
                   "[HKEY_CURRENT_USER\\SOFTWARE\\other]\n\"use_mickeys\"=dword:1\n"
                   "[hkey_current_user\\software\\dornhelm\\framewick\\pen]\n\"use_mickeys\"=dword:2\n",
                   0, 4, 4, 2}),
    [](const ::testing::TestParamInfo<value_case>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

// regedit writes UTF-16LE with a byte-order mark.
TEST_F(Registry, Utf16ExportIsRead) {
  std::string text = std::string(export_head) + "\"use_mickeys\"=dword:00000000\r\n\"name\"=\"\xD0\xB4\"\r\n";
  std::string utf16 = "\xFF\xFE";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xD0) {  // the one non-ASCII character, U+0434
      utf16 += std::string("\x34\x04", 2);
      ++i;
      continue;
    }
    utf16 += static_cast<char>(c);
    utf16 += '\0';
  }
  write_pen(utf16);
  dword_query q = query_pen();
  EXPECT_EQ(q.query, 0);
  EXPECT_EQ(q.type, 4u);
  EXPECT_EQ(q.value, 0u);

  reg_key_t key = nullptr;
  ASSERT_EQ(platform::reg_open_key(platform::reg_current_user(), pen_key, 0, 0, &key), 0);
  char name[8] = {};
  uint32_t size = sizeof name;
  uint32_t type = 0;
  EXPECT_EQ(platform::reg_query_value(key, "name", &type, name, &size), 0);
  EXPECT_EQ(type, platform::reg_sz);
  EXPECT_EQ(size, 3u);
  EXPECT_STREQ(name, "\xD0\xB4");
  platform::reg_close_key(key);
}

TEST_F(Registry, SizeOnlyQueryAndDefaultValue) {
  write_pen("@=\"default\"\n\"s\"=\"a \\\"quoted\\\" \\\\ text\"\n");
  reg_key_t key = nullptr;
  ASSERT_EQ(platform::reg_open_key(platform::reg_current_user(), pen_key, 0, 0, &key), 0);
  uint32_t size = 0;
  uint32_t type = 0;
  EXPECT_EQ(platform::reg_query_value(key, nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, platform::reg_sz);
  EXPECT_EQ(size, 8u);
  char text[32] = {};
  size = sizeof text;
  EXPECT_EQ(platform::reg_query_value(key, "s", nullptr, text, &size), 0);
  EXPECT_STREQ(text, "a \"quoted\" \\ text");
  // A data buffer needs its size.
  EXPECT_EQ(platform::reg_query_value(key, "s", nullptr, text, nullptr), 87);
  platform::reg_close_key(key);
}

// Keys that have no file: outside SOFTWARE, empty components, components that leave the folder.
TEST_F(Registry, KeysWithoutAFile) {
  write_pen("\"use_mickeys\"=dword:1\n");
  for (const char* subkey : {"SYSTEM\\dornhelm\\framewick\\pen", "SOFTWARE\\dornhelm\\\\framewick\\pen",
                             "SOFTWARE\\..\\dornhelm\\framewick\\pen", "SOFTWARE\\dornhelm/framewick\\pen",
                             "\\SOFTWARE\\dornhelm\\framewick\\pen", "SOFTWARE\\dornhelm\\framewick\\pen\\"}) {
    reg_key_t key = nullptr;
    EXPECT_EQ(platform::reg_open_key(platform::reg_current_user(), subkey, 0, 0, &key), 2) << subkey;
  }
  // Keys open below an open key, and "software" matches without regard to case.
  reg_key_t parent = nullptr;
  ASSERT_EQ(platform::reg_open_key(platform::reg_current_user(), "software\\dornhelm", 0, 0, &parent), 0);
  reg_key_t key = nullptr;
  ASSERT_EQ(platform::reg_open_key(parent, "framewick\\pen", 0, 0, &key), 0);
  uint32_t value = 0;
  uint32_t size = 4;
  EXPECT_EQ(platform::reg_query_value(key, value_name, nullptr, &value, &size), 0);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(platform::reg_close_key(key), 0);
  EXPECT_EQ(platform::reg_close_key(parent), 0);
}

TEST_F(Registry, HomeConfigWhenXdgConfigHomeIsUnsetOrRelative) {
  std::string home = home_ + "/home";
  mkdir(home.c_str(), 0700);
  mkdir((home + "/.config").c_str(), 0700);
  write_pen("\"use_mickeys\"=dword:00000004\n", home + "/.config");
  const char* saved_home = std::getenv("HOME");
  std::string restore = saved_home ? saved_home : "";
  setenv("HOME", home.c_str(), 1);
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/path"}) {
    if (xdg)
      setenv("XDG_CONFIG_HOME", xdg, 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    dword_query q = query_pen();
    EXPECT_EQ(q.open, 0) << (xdg ? xdg : "unset");
    EXPECT_EQ(q.value, 4u);
  }
  if (saved_home) setenv("HOME", restore.c_str(), 1);
}

TEST_F(Registry, UnreadableFileIsAccessDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_pen("\"use_mickeys\"=dword:1\n");
  chmod((home_ + "/dornhelm/framewick/pen.reg").c_str(), 0);
  EXPECT_EQ(query_pen().open, 5);
}

TEST_F(Registry, NullHandles) {
  reg_key_t key = nullptr;
  EXPECT_EQ(platform::reg_open_key(nullptr, pen_key, 0, 0, &key), 6);
  uint32_t size = 4;
  EXPECT_EQ(platform::reg_query_value(nullptr, value_name, nullptr, nullptr, &size), 6);
  EXPECT_EQ(platform::reg_close_key(nullptr), 6);
  EXPECT_EQ(platform::reg_close_key(platform::reg_current_user()), 0);
}

}  // namespace

namespace {

// The pen key's "secret" text value after the key is opened afresh: its query result and text.
std::pair<int32_t, std::string> read_text(const char* name) {
  reg_key_t key = nullptr;
  int32_t rc = platform::reg_open_key(platform::reg_current_user(), pen_key, 0, platform::key_query_value, &key);
  if (rc != 0) return {rc, ""};
  char text[64] = {};
  uint32_t size = sizeof text;
  uint32_t type = 0;
  rc = platform::reg_query_value(key, name, &type, text, &size);
  platform::reg_close_key(key);
  if (rc == 0 && type != platform::reg_sz) rc = -1;
  return {rc, std::string(text)};
}

int32_t set_text(const char* name, const char* text) {
  reg_key_t key = nullptr;
  int32_t rc = platform::reg_create_key(platform::reg_current_user(), pen_key, &key);
  if (rc != 0) return rc;
  rc = platform::reg_set_value(key, name, platform::reg_sz, text, static_cast<uint32_t>(std::strlen(text) + 1));
  platform::reg_close_key(key);
  return rc;
}

mode_t mode_of(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

}  // namespace

// With no file and no folders, setting a value makes them, the file for its owner only, and a
// later open reads the value back.
TEST_F(Registry, SetValueMakesThePrivateFile) {
  ASSERT_EQ(set_text("secret", "0123abcd"), 0);
  const std::string file = home_ + "/dornhelm/framewick/pen.reg";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(home_ + "/dornhelm/framewick"), 0700u);
  EXPECT_EQ(read_text("secret"), std::make_pair(0, std::string("0123abcd")));
  // Set again: the later line counts.
  ASSERT_EQ(set_text("secret", "a \"quoted\" \\ text"), 0);
  EXPECT_EQ(read_text("secret"), std::make_pair(0, std::string("a \"quoted\" \\ text")));
}

// A file the user wrote keeps its values, and is readable by its owner only once it holds one
// the server set; a UTF-16 export stays UTF-16.
TEST_F(Registry, SetValueKeepsTheFileAndMakesItPrivate) {
  for (bool utf16 : {false, true}) {
    std::string text = std::string(export_head) + "\"use_mickeys\"=dword:00000000\r\n[HKEY_CURRENT_USER\\SOFTWARE\\other]\r\n";
    if (utf16) {
      std::string wide = "\xFF\xFE";
      for (char c : text) wide += std::string{c, '\0'};
      text = wide;
    }
    write_pen(text);
    const std::string file = home_ + "/dornhelm/framewick/pen.reg";
    chmod(file.c_str(), 0644);
    ASSERT_EQ(set_text("secret", "0123abcd"), 0) << utf16;
    EXPECT_EQ(mode_of(file), 0600u) << utf16;
    EXPECT_EQ(read_text("secret"), std::make_pair(0, std::string("0123abcd"))) << utf16;
    dword_query q = query_pen();
    EXPECT_EQ(q.query, 0) << utf16;
    EXPECT_EQ(q.value, 0u) << utf16;
  }
}

TEST_F(Registry, SetValueRefusesWhatItCannotWrite) {
  reg_key_t key = nullptr;
  ASSERT_EQ(platform::reg_create_key(platform::reg_current_user(), pen_key, &key), 0);
  const uint32_t number = 7;
  EXPECT_EQ(platform::reg_set_value(key, "n", platform::reg_binary, &number, 4), 87);
  EXPECT_EQ(platform::reg_set_value(key, "n", platform::reg_sz, "no NUL", 6), 87);
  EXPECT_EQ(platform::reg_set_value(key, "n", platform::reg_sz, "two\nlines", 10), 87);
  EXPECT_EQ(platform::reg_set_value(key, "n", platform::reg_dword, &number, 4), 0);
  platform::reg_close_key(key);
  dword_query q;
  ASSERT_EQ(platform::reg_open_key(platform::reg_current_user(), pen_key, 0, 0, &key), 0);
  q.size = 4;
  EXPECT_EQ(platform::reg_query_value(key, "n", &q.type, &q.value, &q.size), 0);
  EXPECT_EQ(q.value, 7u);
  EXPECT_EQ(q.type, platform::reg_dword);
  platform::reg_close_key(key);
  // A key outside SOFTWARE has no file to go to.
  EXPECT_EQ(platform::reg_create_key(platform::reg_current_user(), "OTHER\\x", &key), 2);
}
