// Configuration: defaults, the registry value, clamps, the configuration block, refusal, and
// the sizing of the buffer regions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <ostream>
#include <string>

#include "console/log.h"
#include "input/pointer.h"
#include "server/q_socket.h"
#include "tests/support/test_log.h"

namespace {

// The server object is built the way main builds it: in zero-filled storage, never destroyed
// as a whole.
alignas(Q_SOCKET) unsigned char storage[sizeof(Q_SOCKET)];

Q_SOCKET* build(const Q_DEFAULTS& defaults) {
  std::memset(storage, 0, sizeof storage);
  test_log::start();
  return new (storage) Q_SOCKET(defaults);
}

Q_DEFAULTS refused() {
  Q_DEFAULTS d;
  d.port_local = 0;  // with no remote address this refuses the start: nothing is built
  return d;
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = ::testing::TempDir() + "q_config_" + std::to_string(::getpid());
    ::mkdir(home_.c_str(), 0700);
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    ::chdir(home_.c_str());  // no certificate file here
    use_mickeys = 1;
  }
  void TearDown() override { test_log::stop(); }

  void write_pen(const std::string& line) {
    std::string dir = home_ + "/dornhelm";
    ::mkdir(dir.c_str(), 0700);
    dir += "/framewick";
    ::mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/pen.reg") << "Windows Registry Editor Version 5.00\r\n\r\n"
                                    << "[HKEY_CURRENT_USER\\SOFTWARE\\dornhelm\\framewick\\pen]\r\n"
                                    << line << "\r\n";
  }

  std::string home_;
};

TEST_F(Config, DefaultsPrintTheBlockExactly) {
  Q_DEFAULTS d = refused();
  d.port_local = 81;
  d.listen = 0;  // refuses too, without a remote address, and shows port 81 in the block
  Q_SOCKET* s = build(d);
  EXPECT_EQ(s->constructed, 0);
  const std::string block =
      ":: config ::\n"
      "  print:1, print_once:0, listen:0, write:1, connections:32\n"
      "  verbose:1, quiet:0, packet_length_r:4096\n"
      "  so_type:1, so_protocol:6\n"
      "  addr_local  :81\n"
      "  addr_remote :0\n\n"
      ":: ------ ::\n";
  EXPECT_NE(test_log::text().find(block), std::string::npos) << test_log::text();
  destroy_slots(s->tasks, max_tasks);
}

TEST_F(Config, TlsVersionLineComesFirst) {
  Q_SOCKET* s = build(refused());
  EXPECT_EQ(test_log::text().rfind("OpenSSL 3", 0), 0u) << test_log::text();
  destroy_slots(s->tasks, max_tasks);
}

struct clamp_case {
  const char* name;
  uint16_t asked;
  uint16_t served;
  bool message;
};

std::ostream& operator<<(std::ostream& out, const clamp_case& c) { return out << c.name; }

class ConnectionClamp : public Config, public ::testing::WithParamInterface<clamp_case> {};

TEST_P(ConnectionClamp, ClampsAndTellsBeforeTheBlock) {
  const clamp_case& c = GetParam();
  Q_DEFAULTS d = refused();
  d.connections = c.asked;
  Q_SOCKET* s = build(d);
  EXPECT_EQ(s->connections, c.served);
  const std::string message = "!! Q_SOCKET::config()  number of connections reduced to: 1024\n\n";
  size_t at = test_log::text().find(message);
  EXPECT_EQ(at != std::string::npos, c.message) << test_log::text();
  if (c.message) {
    EXPECT_LT(at, test_log::text().find(":: config ::"));
  }
  EXPECT_NE(test_log::text().find("connections:" + std::to_string(c.served) + "\n"), std::string::npos);
  destroy_slots(s->tasks, max_tasks);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionClamp,
                         ::testing::Values(clamp_case{"zero", 0, 32, false},
                                           clamp_case{"most", 1024, 1024, false},
                                           clamp_case{"one_over", 1025, 1024, true},
                                           clamp_case{"widest", 65535, 1024, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Config, FlagsShownAsTheyStandAfterTheClamps) {
  Q_DEFAULTS d = refused();
  d.print_once = 1;
  d.print = 0;
  d.progress = 0;
  Q_SOCKET* s = build(d);
  EXPECT_NE(test_log::text().find("  print:1, print_once:1,"), std::string::npos) << test_log::text();
  EXPECT_NE(test_log::text().find("  verbose:1, quiet:1,"), std::string::npos) << test_log::text();
  destroy_slots(s->tasks, max_tasks);
}

TEST_F(Config, NotVerboseKeepsTheVersionLineOnly) {
  Q_DEFAULTS d = refused();
  d.verbose = 0;
  Q_SOCKET* s = build(d);
  EXPECT_EQ(test_log::text().find(":: config ::"), std::string::npos);
  EXPECT_EQ(test_log::text().rfind("OpenSSL 3", 0), 0u) << test_log::text();
  destroy_slots(s->tasks, max_tasks);
}

TEST_F(Config, RefusedStartBuildsNothingAndDestroysEverySlot) {
  Q_SOCKET* s = build(refused());
  EXPECT_EQ(s->constructed, 0);
  EXPECT_EQ(task_count, max_tasks);
  EXPECT_EQ(s->pool.base, nullptr);
  for (const Q_TASK& t : s->tasks) {
    EXPECT_FALSE(t.thread_r.valid.load());
    EXPECT_FALSE(t.event_r.valid.load());
    EXPECT_TRUE(t.ws.send_lock.valid.load());
    EXPECT_TRUE(t.ws.tls.lock.valid.load());
  }
  destroy_slots(s->tasks, max_tasks);
  EXPECT_EQ(task_count, 0u);
  for (const Q_TASK& t : s->tasks) {
    EXPECT_FALSE(t.ws.send_lock.valid.load());
    EXPECT_FALSE(t.ws.tls.lock.valid.load());
  }
  EXPECT_EQ(s->pool.release(), -1);
}

TEST_F(Config, ARemoteAddressAndPortAlsoAllowTheStart) {
  Q_DEFAULTS d = refused();
  d.listen = 0;
  std::strcpy(d.addr_remote, "127.0.0.1");
  d.port_remote = 9;
  d.connections = 1;
  Q_SOCKET* s = build(d);
  EXPECT_EQ(s->constructed, 1);
}

struct registry_case {
  const char* name;
  const char* line;  // nullptr: no file at all
  uint8_t expected;
};

std::ostream& operator<<(std::ostream& out, const registry_case& c) { return out << c.name; }

class UseMickeys : public Config, public ::testing::WithParamInterface<registry_case> {};

TEST_P(UseMickeys, ReadFromTheRegistryFile) {
  const registry_case& c = GetParam();
  if (c.line) write_pen(c.line);
  Q_SOCKET* s = build(refused());
  EXPECT_EQ(use_mickeys, c.expected);
  destroy_slots(s->tasks, max_tasks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UseMickeys,
    ::testing::Values(registry_case{"no_file", nullptr, 1},
                      registry_case{"zero", "\"use_mickeys\"=dword:00000000", 0},
                      registry_case{"seven", "\"use_mickeys\"=dword:00000007", 1},
                      registry_case{"string", "\"use_mickeys\"=\"0\"", 1},
                      registry_case{"qword", "\"use_mickeys\"=hex(b):00,00,00,00,00,00,00,00", 1},
                      registry_case{"other_value", "\"other\"=dword:00000000", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Region sizing, with one slot so that the block stays small.
struct region_case {
  const char* name;
  uint32_t packet_length_r;
  int32_t so_protocol;
  uint32_t ram_size;  // 0: the large-page unit
  uint32_t half;      // 0: the large-page unit
};

std::ostream& operator<<(std::ostream& out, const region_case& c) { return out << c.name; }

class Regions : public Config, public ::testing::WithParamInterface<region_case> {};

TEST_P(Regions, HalvesAreWholePages) {
  const region_case& c = GetParam();
  Q_DEFAULTS d;
  d.connections = 1;
  d.port_local = 0;
  std::strcpy(d.addr_remote, "127.0.0.1");
  d.port_remote = 9;
  d.packet_length_r = c.packet_length_r;
  d.so_protocol = c.so_protocol;
  Q_SOCKET* s = build(d);
  ASSERT_EQ(s->constructed, 1);
  const uint32_t unit = s->pool.unit;
  const Q_TASK& t = s->tasks[0];
  EXPECT_EQ(t.ram_size, c.ram_size ? c.ram_size : unit);
  EXPECT_EQ(static_cast<uint32_t>(t.ram_out - t.ram), c.half ? c.half : unit);
  EXPECT_EQ(t.ws.tls.p_recv, t.ram);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t.ram) % 4096, 0u);
  EXPECT_NE(test_log::text().find("packet_length_r:" + std::to_string(c.packet_length_r) + "\n"),
            std::string::npos)
      << "the block shows the value before sizing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Regions,
    ::testing::Values(region_case{"defaults", 4096, 6, 4096, 4096},
                      region_case{"rounded_up", 5000, 6, 5000, 8192},
                      region_case{"zero_takes_the_unit", 0, 6, 0, 0},
                      region_case{"above_the_unit", 3u << 20, 6, 0, 0},
                      region_case{"datagram_capped", 100000, 17, 65112, 65536},
                      region_case{"datagram_at_cap", 65112, 17, 65112, 65536}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Config, RegionsOfFourGigabytesAreRefusedBeforeAllocating) {
  Q_DEFAULTS d;
  d.connections = 1024;
  d.packet_length_r = 0;  // the unit: 2 MiB halves, 4 GiB in all with 2 MiB pages
  Q_SOCKET* s = build(d);
  if (s->pool.unit < (2u << 20)) GTEST_SKIP() << "large pages smaller than 2 MiB";
  EXPECT_EQ(s->constructed, 0);
  EXPECT_EQ(s->pool.base, nullptr);
  EXPECT_NE(test_log::text().find("4096 MB or more: not started"), std::string::npos) << test_log::text();
  destroy_slots(s->tasks, max_tasks);
}

}  // namespace
