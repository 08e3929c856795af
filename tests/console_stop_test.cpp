// tests/console_stop_test.cpp -- the stop signal: the keyboard watch on a real terminal (a pty),
// the 128-record batch, the signals as control events, the hang-up, and the cleanup at exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "console/console.h"
#include "platform/linux/console_keys.h"
#include "tests/support/blocked.h"

namespace {

using namespace std::chrono_literals;

// The signals are taken before any test starts a thread, as console_init does before main.
class TakeSignals : public ::testing::Environment {
 public:
  void SetUp() override { platform::console_take_signals(); }
};
const auto* const take_signals = ::testing::AddGlobalTestEnvironment(new TakeSignals);

// A terminal pair: the test types on `master`, the console reads `slave`.
struct terminal {
  int master = -1;
  int slave = -1;
  platform::console_input_t input = nullptr;

  terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    // Keys one by one, as the watch's keyboard mode has them.
    termios t;
    tcgetattr(slave, &t);
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &t);
    input = platform::console_input_from_fd(slave);
  }
  ~terminal() {
    platform::console_input_free(input);
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  // Types `bytes`; unless another thread reads the terminal, waits until they can be read.
  void type(const std::string& bytes, bool others_read = false) const {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (others_read) return;
    pollfd p{slave, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
  }
  bool has_input() const {
    pollfd p{slave, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

// The console as console_init finds it on terminal `t`: a window the process started with, so
// the cleanup leaves the console (and the test's output) where it is.
void attach(const terminal& t) {
  console_state.console_window = reinterpret_cast<platform::console_window_object*>(&console_state);
  console_state.had_console = true;
  console_state.console_input = t.input;
}

bool is_set(platform::event_t event, uint32_t wait_ms = 0) {
  return platform::event_wait(event, wait_ms) == platform::wait_object_0;
}

constexpr uint32_t long_wait_ms = 10000;
constexpr uint32_t short_wait_ms = 300;

// Each test gets a fresh stop signal in the process-wide record.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    console_state.clear();
    console_state.stop_event = platform::event_create(true, false);
    console_state.stop_event_valid.store(true);
  }
  void TearDown() override {
    console_cleanup();
    EXPECT_EQ(console_state.stop_event, nullptr);
    EXPECT_FALSE(console_state.stop_event_valid.load());
  }
  platform::event_t stop() const { return console_state.stop_event; }
};

std::string repeat(const std::string& key, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += key;
  return s;
}

struct batch_case {
  const char* what;
  std::string bytes;
  bool stops;
};

TEST_F(Console, OneBatchOfKeys) {
  const batch_case cases[] = {
      {"Esc", "\x1b", true},
      {"q", "q", true},
      {"Q", "Q", true},
      {"Alt+q", "\x1bq", true},
      {"Esc after other keys", "ab\x1b[A\x1b", true},
      {"Up", "\x1b[A", false},
      {"arrows and letters", "\x1b[B\x1bOCxyz\r", false},
      {"F4 and Delete", "\x1bOS\x1b[3~", false},
      {"a sequence ending in q", "\x1b[5q", false},
      {"Esc as the 128th key", std::string(127, 'a') + "\x1b", true},
      {"Esc as the 129th key", std::string(128, 'a') + "\x1b", false},
      {"q beyond the batch of Up keys", repeat("\x1b[A", 130) + "q", false},
  };
  for (const batch_case& c : cases) {
    SetUp();
    terminal t;
    ASSERT_NE(t.input, nullptr);
    t.type(c.bytes);
    on_console_input(t.input, false);
    EXPECT_EQ(is_set(stop()), c.stops) << c.what;
    EXPECT_FALSE(t.has_input()) << c.what << ": everything waiting is discarded";
    if (!c.stops) {
      // The next Esc stops.
      t.type("\x1b");
      on_console_input(t.input, false);
      EXPECT_TRUE(is_set(stop())) << c.what << ", then Esc";
    }
    TearDown();
  }
}

// The rest of an escape sequence that comes a little later still belongs to it; a lone Esc is
// decided on once nothing has followed it for a while.
TEST_F(Console, EscapeSequenceSplitAcrossWrites) {
  terminal t;
  // The second part is written once the reader waits for it; the wait is made long enough for
  // any machine, so that only where the input was cut is tested, not how fast it came.
  const int usual_wait = platform::console_escape_wait_ms.exchange(600000);
  const pid_t reader = test_blocked::self();
  t.type("\x1b");
  std::thread later([&] {
    test_blocked::wait_in(reader, {SYS_poll, SYS_ppoll});
    t.type("[A", true);
  });
  on_console_input(t.input, false);
  later.join();
  platform::console_escape_wait_ms.store(usual_wait);
  EXPECT_FALSE(is_set(stop())) << "Esc [ A written in two parts is Up";

  t.type("\x1b");
  auto start = std::chrono::steady_clock::now();
  on_console_input(t.input, false);
  EXPECT_TRUE(is_set(stop()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms) << "a lone Esc waits for more first";
}

TEST_F(Console, NothingIsSetWithoutAValidStopSignal) {
  terminal t;
  platform::event_t event = stop();
  console_state.stop_event_valid.store(false);
  t.type("q");
  on_console_input(t.input, false);
  EXPECT_EQ(on_console_control(platform::ctrl_c_event), 1);
  EXPECT_FALSE(is_set(event));
  EXPECT_TRUE(console_state.ctrl_fired.load());
  on_console_input(nullptr, false);  // no context: nothing to read
  console_state.stop_event_valid.store(true);
}

TEST_F(Console, ControlEventsSetTheStopSignal) {
  for (uint32_t type : {platform::ctrl_c_event, platform::ctrl_break_event, platform::ctrl_close_event,
                        platform::ctrl_logoff_event, platform::ctrl_shutdown_event}) {
    SetUp();
    EXPECT_EQ(on_console_control(type), 1) << type;
    EXPECT_TRUE(console_state.ctrl_fired.load());
    EXPECT_TRUE(is_set(stop()));
    EXPECT_EQ(on_console_control(type), 1) << "a second request is harmless";
    TearDown();
  }
}

// The watch as the server runs it: installed twice, it holds one handler and one registration.
TEST_F(Console, WatchOnATerminal) {
  terminal t;
  attach(t);
  t.type("q");  // pressed before the watch starts: discarded, does not stop
  ASSERT_EQ(console_watch(), 0);
  ASSERT_EQ(console_watch(), 0);
  EXPECT_EQ(platform::console_ctrl_handler_count(), 1u);
  EXPECT_FALSE(is_set(stop(), short_wait_ms));

  t.type("\x1b[A\x1b[Dzz", true);
  EXPECT_FALSE(is_set(stop(), short_wait_ms));
  t.type("Q", true);
  EXPECT_TRUE(is_set(stop(), long_wait_ms));
  EXPECT_FALSE(console_state.ctrl_fired.load());

  console_cleanup();
  EXPECT_EQ(console_state.input_wait, nullptr);
  platform::console_set_ctrl_handler(on_console_control, false);
  SetUp();
}

// A closed terminal shows as a hang-up of its input, often without SIGHUP: a close event.
TEST_F(Console, HangUpClosesTheWindow) {
  terminal t;
  attach(t);
  ASSERT_EQ(console_watch(), 0);
  EXPECT_FALSE(is_set(stop(), short_wait_ms));
  close(t.master);
  t.master = -1;
  EXPECT_TRUE(is_set(stop(), long_wait_ms));
  EXPECT_TRUE(console_state.ctrl_fired.load());
  console_cleanup();
  platform::console_set_ctrl_handler(on_console_control, false);
  SetUp();
}

std::atomic<uint32_t> last_event{0xFFFF};
std::atomic<int> events_seen{0};
int32_t record_event(uint32_t type) {
  last_event.store(type);
  events_seen.fetch_add(1);
  return 1;
}
int32_t decline_event(uint32_t) { return 0; }

// The signals arrive on the layer's thread as control events, newest handler first; a handler
// that declines passes the event on.
TEST(ConsoleSignals, SignalsAreControlEvents) {
  ASSERT_TRUE(platform::console_set_ctrl_handler(record_event, true));
  ASSERT_TRUE(platform::console_set_ctrl_handler(decline_event, true));
  const struct {
    int signal;
    uint32_t ctrl_type;
  } cases[] = {{SIGINT, platform::ctrl_c_event},
               {SIGQUIT, platform::ctrl_break_event},
               {SIGHUP, platform::ctrl_close_event},
               {SIGTERM, platform::ctrl_shutdown_event}};
  for (const auto& c : cases) {
    int before = events_seen.load();
    ASSERT_EQ(kill(getpid(), c.signal), 0);
    for (int i = 0; i < 1000 && events_seen.load() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(events_seen.load(), before + 1) << c.signal;
    EXPECT_EQ(last_event.load(), c.ctrl_type) << c.signal;
  }
  EXPECT_TRUE(platform::console_set_ctrl_handler(decline_event, false));
  EXPECT_TRUE(platform::console_set_ctrl_handler(record_event, false));
  EXPECT_FALSE(platform::console_set_ctrl_handler(record_event, false)) << "removed once only";
}

// The cleanup closes the stop signal while callbacks may still run: they find it gone, never a
// closed handle they would use.
TEST_F(Console, CleanupWhileCallbacksRun) {
  platform::event_t event = stop();
  std::atomic<bool> running{true};
  std::atomic<int> calls{0};
  std::thread control([&] {
    while (running.load()) {
      on_console_control(platform::ctrl_c_event);
      calls++;
    }
  });
  // Callbacks run before, during and after the cleanup.
  auto more_calls = [&calls](int n) {
    const int until = calls.load() + n;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (calls.load() < until && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  more_calls(100);
  console_cleanup();
  EXPECT_FALSE(console_state.stop_event_valid.load());
  EXPECT_EQ(console_state.stop_event, nullptr);
  more_calls(100);
  running.store(false);
  control.join();
  EXPECT_EQ(platform::event_wait(event, 0), platform::wait_failed) << "the event is closed";
  SetUp();
}

TEST_F(Console, AttachFailsAndChangesNothing) {
  console_state.had_console = true;
  EXPECT_NE(console_attach(), 0);
  EXPECT_TRUE(console_state.had_console);
  EXPECT_EQ(console_state.console_window, nullptr);
  EXPECT_EQ(console_state.input_wait, nullptr);
}

// The handler is installed whatever the streams are. The keys are watched on a terminal's
// input even without a window (output piped, as `| tee`), and not on other input.
TEST_F(Console, WatchWithoutAWindowOnlyOnATerminal) {
  terminal t;
  console_state.console_input = t.input;
  EXPECT_EQ(console_watch(), 0) << "a terminal's input without a window";
  EXPECT_EQ(platform::console_ctrl_handler_count(), 1u);
  EXPECT_NE(console_state.input_wait, nullptr);
  t.type("q", true);
  EXPECT_TRUE(is_set(stop(), long_wait_ms)) << "the stop key works with output elsewhere";
  console_cleanup();
  platform::console_set_ctrl_handler(on_console_control, false);
  SetUp();

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  platform::console_input_t piped = platform::console_input_from_fd(pipe_ends[0]);
  console_state.console_input = piped;
  EXPECT_EQ(console_watch(), -1) << "a pipe's input is no keyboard";
  EXPECT_EQ(platform::console_ctrl_handler_count(), 1u) << "the handler all the same";
  EXPECT_EQ(console_state.input_wait, nullptr);
  platform::console_set_ctrl_handler(on_console_control, false);
  console_state.console_input = nullptr;
  platform::console_input_free(piped);
  close(pipe_ends[0]);
  close(pipe_ends[1]);

  console_state.console_window = reinterpret_cast<platform::console_window_object*>(&console_state);
  console_state.had_console = true;
  EXPECT_EQ(console_watch(), -1) << "the handler, but no watch without input";
  EXPECT_EQ(platform::console_ctrl_handler_count(), 1u);
  EXPECT_EQ(console_state.input_wait, nullptr);
  platform::console_set_ctrl_handler(on_console_control, false);
}

// The end of the process, each in a process of its own.
class ConsoleDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Without a terminal each signal stops the server as the keys do: the stop signal is set, and
// the process leaves through its exit with status 0.
TEST_F(ConsoleDeathTest, WithoutATerminalEverySignalStopsThroughTheExit) {
  for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
    EXPECT_EXIT(
        {
          int null = open("/dev/null", O_RDWR);
          dup2(null, STDIN_FILENO);
          console_init();
          if (console_state.console_window || console_state.had_console || !console_state.stop_event_valid)
            _exit(3);
          kill(getpid(), signal);
          if (platform::event_wait(console_state.stop_event, long_wait_ms) != platform::wait_object_0)
            _exit(4);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << signal;
  }
}

TEST_F(ConsoleDeathTest, StopThenExitRunsTheCleanup) {
  EXPECT_EXIT(
      {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        console_init();
        on_console_control(platform::ctrl_c_event);
        if (platform::event_wait(console_state.stop_event, long_wait_ms) != platform::wait_object_0)
          _exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A console the process allocated itself is given back at exit, its streams on the null device,
// unless a control event arrived; one it started with stays.
TEST_F(ConsoleDeathTest, CleanupReleasesOnlyAnAllocatedConsole) {
  const struct {
    bool had_console;
    bool ctrl_fired;
    const char* stderr_text;
  } cases[] = {{false, false, "^before$"}, {false, true, "^beforeafter$"}, {true, false, "^beforeafter$"}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          console_state.console_window =
              reinterpret_cast<platform::console_window_object*>(&console_state);
          console_state.had_console = c.had_console;
          console_state.ctrl_fired.store(c.ctrl_fired);
          std::fputs("before", stderr);
          console_cleanup();
          std::fputs("after", stderr);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), c.stderr_text)
        << c.had_console << c.ctrl_fired;
  }
}

}  // namespace
