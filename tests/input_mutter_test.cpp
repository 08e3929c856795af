// tests/input_mutter_test.cpp -- the GNOME backend's reading of mutter's monitor layout
// (DisplayConfig.GetCurrentState's answer, built here without a bus), and which monitor holds a
// point.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/wayland/mutter/monitors.h"

namespace {

using platform::mutter::layout;
using platform::wayland::box;

struct mode {
  int32_t width, height;
  bool current;
};
struct monitor {
  const char* connector;
  std::vector<mode> modes;
};
struct logical {
  int32_t x, y;
  double scale;
  uint32_t transform;
  bool primary;
  const char* connector;
};

constexpr uint32_t layout_logical = 1, layout_physical = 2;

// An answer of GetCurrentState's shape, sealed and ready to be read from its start.
class answer {
 public:
  answer(const std::vector<monitor>& monitors, const std::vector<logical>& logicals, uint32_t layout_mode) {
    start();
    sd_bus_message_append(m_, "u", 7u);
    sd_bus_message_open_container(m_, 'a', "((ssss)a(siiddada{sv})a{sv})");
    for (const monitor& mon : monitors) {
      sd_bus_message_open_container(m_, 'r', "(ssss)a(siiddada{sv})a{sv}");
      sd_bus_message_append(m_, "(ssss)", mon.connector, "vendor", "product", "serial");
      sd_bus_message_open_container(m_, 'a', "(siiddada{sv})");
      for (const mode& md : mon.modes) {
        sd_bus_message_append(m_, "(siiddada{sv})", "id", md.width, md.height, 60.0, 1.0, 1, 1.0, 2,
                              "is-preferred", "b", 1, "is-current", "b", md.current ? 1 : 0);
      }
      sd_bus_message_close_container(m_);
      sd_bus_message_append(m_, "a{sv}", 1, "is-builtin", "b", 0);
      sd_bus_message_close_container(m_);
    }
    sd_bus_message_close_container(m_);
    sd_bus_message_open_container(m_, 'a', "(iiduba(ssss)a{sv})");
    for (const logical& l : logicals) {
      sd_bus_message_append(m_, "(iiduba(ssss)a{sv})", l.x, l.y, l.scale, l.transform, l.primary ? 1 : 0, 1,
                            l.connector, "vendor", "product", "serial", 0);
    }
    sd_bus_message_close_container(m_);
    sd_bus_message_append(m_, "a{sv}", 2, "legacy-ui-scaling-factor", "i", 1, "layout-mode", "u", layout_mode);
    finish();
  }
  // An answer of another shape altogether.
  explicit answer(const char* text) {
    start();
    sd_bus_message_append(m_, "s", text);
    finish();
  }
  ~answer() {
    sd_bus_message_unref(m_);
    sd_bus_close_unref(bus_);  // closes fds_[0]
    close(fds_[1]);
  }
  sd_bus_message* get() { return m_; }

 private:
  // A message needs a bus that is open: one end of a socket pair, never written to.
  void start() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    EXPECT_GE(sd_bus_new(&bus_), 0);
    EXPECT_GE(sd_bus_set_fd(bus_, fds_[0], fds_[0]), 0);
    EXPECT_GE(sd_bus_start(bus_), 0);
    EXPECT_GE(sd_bus_message_new_method_call(bus_, &m_, "q.test", "/q", "q.test", "State"), 0);
  }
  void finish() {
    EXPECT_GE(sd_bus_message_seal(m_, 1, 0), 0);
    EXPECT_GE(sd_bus_message_rewind(m_, 1), 0);
  }
  int fds_[2] = {-1, -1};
  sd_bus* bus_ = nullptr;
  sd_bus_message* m_ = nullptr;
};

struct layout_case {
  const char* what;
  std::vector<monitor> monitors;
  std::vector<logical> logicals;
  uint32_t layout_mode;
  std::vector<box> want;                  // the primary first
  std::vector<std::string> connectors;
};

const layout_case layout_cases[] = {
    {"one monitor",
     {{"Meta-0", {{1280, 800, true}}}},
     {{0, 0, 1.0, 0, true, "Meta-0"}},
     layout_logical,
     {{0, 0, 1280, 800}},
     {"Meta-0"}},
    {"the primary comes first wherever mutter lists it",
     {{"Meta-0", {{1280, 800, true}}}, {"Meta-1", {{1024, 768, true}}}},
     {{0, 0, 1.0, 0, false, "Meta-0"}, {1280, 0, 1.0, 0, true, "Meta-1"}},
     layout_logical,
     {{1280, 0, 1024, 768}, {0, 0, 1280, 800}},
     {"Meta-1", "Meta-0"}},
    {"a scaled monitor in a logical layout is its mode divided by the scale",
     {{"eDP-1", {{2560, 1600, true}}}},
     {{0, 0, 2.0, 0, true, "eDP-1"}},
     layout_logical,
     {{0, 0, 1280, 800}},
     {"eDP-1"}},
    {"in a physical layout the mode stands",
     {{"eDP-1", {{2560, 1600, true}}}},
     {{0, 0, 2.0, 0, true, "eDP-1"}},
     layout_physical,
     {{0, 0, 2560, 1600}},
     {"eDP-1"}},
    {"a monitor turned a quarter swaps width and height",
     {{"DP-1", {{1280, 800, true}}}},
     {{0, 0, 1.0, 1, true, "DP-1"}},
     layout_logical,
     {{0, 0, 800, 1280}},
     {"DP-1"}},
    {"only the current mode counts",
     {{"DP-1", {{1920, 1080, false}, {1280, 800, true}, {640, 480, false}}}},
     {{0, 0, 1.0, 0, true, "DP-1"}},
     layout_logical,
     {{0, 0, 1280, 800}},
     {"DP-1"}},
    {"a monitor without a current mode is left out",
     {{"DP-1", {{1280, 800, true}}}, {"DP-2", {{1024, 768, false}}}},
     {{0, 0, 1.0, 0, true, "DP-1"}, {1280, 0, 1.0, 0, false, "DP-2"}},
     layout_logical,
     {{0, 0, 1280, 800}},
     {"DP-1"}},
    {"no primary: mutter's order stands",
     {{"DP-1", {{1280, 800, true}}}, {"DP-2", {{1024, 768, true}}}},
     {{-1024, 0, 1.0, 0, false, "DP-2"}, {0, 0, 1.0, 0, false, "DP-1"}},
     layout_logical,
     {{-1024, 0, 1024, 768}, {0, 0, 1280, 800}},
     {"DP-2", "DP-1"}},
};

TEST(MutterLayout, ReadsTheLogicalMonitors) {
  for (const layout_case& c : layout_cases) {
    answer a(c.monitors, c.logicals, c.layout_mode);
    layout l{};
    char why[160] = "";
    ASSERT_EQ(platform::mutter::parse_layout(a.get(), &l, why, sizeof why), 0) << c.what << ": " << why;
    ASSERT_EQ(l.outputs.count, static_cast<int>(c.want.size())) << c.what;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const box& o = l.outputs.outputs[i];
      EXPECT_EQ(o.left, c.want[i].left) << c.what << " #" << i;
      EXPECT_EQ(o.top, c.want[i].top) << c.what << " #" << i;
      EXPECT_EQ(o.width, c.want[i].width) << c.what << " #" << i;
      EXPECT_EQ(o.height, c.want[i].height) << c.what << " #" << i;
      EXPECT_EQ(std::string(l.connectors[i]), c.connectors[i]) << c.what << " #" << i;
    }
  }
}

TEST(MutterLayout, NoMonitorIsAnError) {
  answer a({}, {}, layout_logical);
  layout l{};
  char why[160] = "";
  EXPECT_EQ(platform::mutter::parse_layout(a.get(), &l, why, sizeof why), -ENODEV);
  EXPECT_STREQ(why, "mutter shows no monitor");
  EXPECT_EQ(l.outputs.count, 0);
}

TEST(MutterLayout, AnAnswerOfAnotherShapeIsAnErrorWithAReason) {
  answer a("not a layout");
  layout l{};
  char why[160] = "";
  EXPECT_LT(platform::mutter::parse_layout(a.get(), &l, why, sizeof why), 0);
  EXPECT_NE(std::string(why), "");
  EXPECT_EQ(l.outputs.count, 0);
}

TEST(MutterLayout, MoreMonitorsThanRoomKeepTheFirst) {
  std::vector<monitor> monitors;
  std::vector<logical> logicals;
  static std::string names[platform::wayland::max_outputs + 4];
  for (int i = 0; i < platform::wayland::max_outputs + 4; ++i) {
    names[i] = "M-" + std::to_string(i);
    monitors.push_back({names[i].c_str(), {{100, 100, true}}});
    logicals.push_back({100 * i, 0, 1.0, 0, i == 0, names[i].c_str()});
  }
  answer a(monitors, logicals, layout_logical);
  layout l{};
  char why[160] = "";
  ASSERT_EQ(platform::mutter::parse_layout(a.get(), &l, why, sizeof why), 0) << why;
  EXPECT_EQ(l.outputs.count, platform::wayland::max_outputs);
  EXPECT_STREQ(l.connectors[0], "M-0");
}

TEST(MutterLayout, TheMonitorThatHoldsAPoint) {
  platform::wayland::output_layout two;
  two.outputs[0] = {0, 0, 1280, 800};
  two.outputs[1] = {1280, 0, 1024, 768};
  two.count = 2;
  struct {
    platform::point p;
    int want;
  } cases[] = {
      {{0, 0}, 0},      {{1279, 799}, 0}, {{1280, 0}, 1}, {{2303, 767}, 1},
      {{2303, 768}, -1}, {{-1, 0}, -1},   {{2304, 0}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::mutter::output_at(two, c.p), c.want) << c.p.x << "," << c.p.y;
  }
}

}  // namespace
