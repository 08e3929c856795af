// The error report and the untrusted-text escape of the log channels.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "console/log.h"

namespace {

std::string captured;
void capture(log_stream stream, const char* bytes, size_t length) {
  captured += stream == log_stream::err ? "[err]" : "";
  captured.append(bytes, length);
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    captured.clear();
    log_set_sink(capture);
  }
  void TearDown() override { log_set_sink(nullptr); }
};

struct report_case {
  const char* name;
  uint32_t code;
  const char* call_text;
  const char* expected;
};

std::ostream& operator<<(std::ostream& out, const report_case& c) { return out << c.name; }

class Report : public Log, public ::testing::WithParamInterface<report_case> {};

TEST_P(Report, PrintsTheCallThenTheErrorLine) {
  const report_case& c = GetParam();
  EXPECT_EQ(report_error(c.code, c.call_text), c.code);
  EXPECT_EQ(captured, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    ::testing::Values(
        report_case{"success_with_call", 0, "listen(so, cw_connections)",
                    "listen(so, cw_connections)\n   ^ERROR: 0, Success\r\n"},
        report_case{"no_call_text", 10054, nullptr, "   ^ERROR: 10054, Connection reset by peer\r\n"},
        report_case{"empty_call_text", 10053, "", "\n   ^ERROR: 10053, Software caused connection abort\r\n"},
        // No text: the line stays open, the next output continues it.
        report_case{"no_system_text", 4242, "x()", "x()\n   ^ERROR: 4242, (null)"},
        report_case{"high_bit_unsigned", 0x80004005, nullptr, "   ^ERROR: 2147500037, (null)"},
        report_case{"system_code", 2, "open()", "open()\n   ^ERROR: 2, No such file or directory\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Log, ReportToStandardError) {
  report_error_to(log_stream::err, 8, "!! _aligned_malloc() failed to allocate RAM!");
  EXPECT_EQ(captured, "[err]!! _aligned_malloc() failed to allocate RAM!\n[err]   ^ERROR: 8, Cannot allocate memory\r\n");
}

struct escape_case {
  const char* name;
  std::string in;
  std::string out;
};

std::ostream& operator<<(std::ostream& out, const escape_case& c) { return out << c.name; }

class Untrusted : public Log, public ::testing::WithParamInterface<escape_case> {};

TEST_P(Untrusted, ControlBytesAreShownEscaped) {
  log_untrusted(GetParam().in.c_str());
  EXPECT_EQ(captured, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Untrusted,
    ::testing::Values(escape_case{"plain_http", "GET / HTTP/1.1\r\n\tx\r\n\r\n", "GET / HTTP/1.1\r\n\tx\r\n\r\n"},
                      escape_case{"title_escape", "\x1b]0;pwned\x07", "\\x1B]0;pwned\\x07"},
                      escape_case{"delete_and_backspace", "a\x7f\x08", "a\\x7F\\x08"},
                      escape_case{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                      escape_case{"c1_in_utf8", "\xc2\x9b" "2J", "\\xC2\\x9B2J"},
                      escape_case{"lone_c1_byte", "\x9b" "2J", "\\x9B2J"},
                      escape_case{"cut_character", "ab\xe2\x82", "ab\\xE2\\x82"},
                      escape_case{"overlong", "\xc0\xaf", "\\xC0\\xAF"}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> writes;
void record_writes(log_stream stream, const char* bytes, size_t length) {
  writes.push_back((stream == log_stream::err ? "[err]" : "") + std::string(bytes, length));
}

// Held text goes out ahead of the thread's next output in the same write, on standard output
// before anything the thread writes to standard error, or on its own when flushed; other
// threads' output does not take it.
TEST(LogHold, HeldTextComesFirstInOneWrite) {
  writes.clear();
  log_set_sink(record_writes);
  log_hold("^");
  log_hold("^");
  EXPECT_TRUE(writes.empty());
  std::thread([] { log_out("other\n"); }).join();
  log_out("line %d\n", 1);
  log_hold("^");
  log_err("oops\n");
  log_hold("^^");
  log_flush_held();
  log_flush_held();  // nothing left
  log_set_sink(nullptr);
  EXPECT_EQ(writes, (std::vector<std::string>{"other\n", "^^line 1\n", "^", "[err]oops\n", "^^"}));
}

TEST(FormatBounded, FitsOrFails) {
  char buffer[8];
  EXPECT_EQ(format_bounded(buffer, sizeof buffer, "%s", "1234567"), 7);
  EXPECT_STREQ(buffer, "1234567");
  EXPECT_EQ(format_bounded(buffer, sizeof buffer, "%s", "12345678"), -1);
}

}  // namespace
