// The registry value use_mickeys on Windows: written with the system's own reg.exe (Wine's under
// Wine), read by the configuration, and in effect on the pointer path of a fake desktop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "input/pointer.h"
#include "server/q_socket.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/test_log.h"

namespace {

constexpr const char* pen_key = "HKCU\\SOFTWARE\\dornhelm\\framewick\\pen";

alignas(Q_SOCKET) unsigned char storage[sizeof(Q_SOCKET)];

// Builds the server object the way main does, with defaults that refuse the start, so that only
// the configuration runs.
Q_SOCKET* configure() {
  std::memset(storage, 0, sizeof storage);
  Q_DEFAULTS d;
  d.port_local = 0;
  return new (storage) Q_SOCKET(d);
}

int reg(const std::string& arguments) {
  return std::system(("reg " + arguments + " >NUL 2>&1").c_str());
}

struct pen_case {
  const char* name;
  const char* add;  // reg add arguments after the key, or nullptr for no key at all
  uint8_t expected;
};

std::ostream& operator<<(std::ostream& out, const pen_case& c) { return out << c.name; }

const pen_case pen_cases[] = {
    {"no_key", nullptr, 1},
    {"dword_zero", "/v use_mickeys /t REG_DWORD /d 0", 0},
    {"dword_seven", "/v use_mickeys /t REG_DWORD /d 7", 1},
    {"string_zero", "/v use_mickeys /t REG_SZ /d 0", 1},
    {"other_value", "/v other /t REG_DWORD /d 0", 1},
};

class Pen : public ::testing::TestWithParam<pen_case> {
 protected:
  void SetUp() override {
    reg(std::string("delete ") + pen_key + " /f");
    test_log::start();
    use_mickeys = 1;
  }
  void TearDown() override {
    reg(std::string("delete ") + pen_key + " /f");
    test_log::stop();
    use_mickeys = 1;
  }
};

TEST_P(Pen, TheValueChoosesHowTheMotionReachesTheDesktop) {
  const pen_case& c = GetParam();
  if (c.add) {
    ASSERT_EQ(reg(std::string("add ") + pen_key + " " + c.add + " /f"), 0);
  }
  Q_SOCKET* s = configure();
  EXPECT_EQ(use_mickeys, c.expected);

  fake::desktop desk;
  desk.cursor = {100, 100};
  move_pointer(10, 0);
  const std::vector<std::string> absolute = {"mouse_event 0xc001 3755 6068 0"};
  const std::vector<std::string> direct = {"set_cursor_pos 110 100", "mouse_event 0x0001 0 0 0"};
  EXPECT_EQ(desk.injected(), c.expected ? absolute : direct);
  destroy_slots(s->tasks, max_tasks);
}

INSTANTIATE_TEST_SUITE_P(Registry, Pen, ::testing::ValuesIn(pen_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
