// tests/console_keys_test.cpp -- terminal bytes cut into key records: one key is one record, an
// escape sequence is never taken for Esc, and the parser reads only the bytes it is given.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/console_keys.h"

namespace {

using platform::console_input_record;
using platform::parse_key;

constexpr uint32_t ctrl = platform::left_ctrl_pressed;
constexpr uint32_t alt = platform::left_alt_pressed;
constexpr uint32_t shift = platform::shift_pressed;

struct key_case {
  const char* what;
  std::string bytes;  // one key, with nothing after it
  uint16_t virtual_key;
  uint32_t character;
  uint32_t control_state;
};

// Test listings name a case by what it shows.
void PrintTo(const key_case& c, std::ostream* os) { *os << c.what; }

// Parses `bytes` from a heap copy of exactly its size, so that a read past the end shows.
size_t parse_exact(const std::string& bytes, bool more_may_come, console_input_record* record) {
  auto copy = std::make_unique<uint8_t[]>(bytes.size() + 1);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return parse_key(copy.get(), bytes.size(), more_may_come, record);
}

const key_case keys[] = {
    {"lone Esc", "\x1b", platform::key_escape, 0x1B, 0},
    {"q", "q", platform::key_q, 'q', 0},
    {"Q with Shift", "Q", platform::key_q, 'Q', shift},
    {"Ctrl+Q", "\x11", platform::key_q, 0x11, ctrl},
    {"Alt+q", "\x1bq", platform::key_q, 'q', alt},
    {"Alt+Esc, or Esc twice", "\x1b\x1b", platform::key_escape, 0x1B, alt},
    {"a", "a", 'A', 'a', 0},
    {"digit", "7", '7', '7', 0},
    {"space", " ", platform::key_space, ' ', 0},
    {"Enter as line feed", "\n", platform::key_return, '\n', 0},
    {"Enter as carriage return", "\r", platform::key_return, '\r', 0},
    {"Tab", "\t", platform::key_tab, '\t', 0},
    {"Backspace", "\x7f", platform::key_back, 0x7F, 0},
    {"Ctrl+S", "\x13", 'S', 0x13, ctrl},
    {"punctuation has no key code", ";", 0, ';', 0},
    {"Up", "\x1b[A", platform::key_arrow_up, 0, 0},
    {"Down", "\x1b[B", platform::key_arrow_down, 0, 0},
    {"Right", "\x1b[C", platform::key_arrow_right, 0, 0},
    {"Left", "\x1b[D", platform::key_arrow_left, 0, 0},
    {"Up in application mode", "\x1bOA", platform::key_arrow_up, 0, 0},
    {"F1", "\x1bOP", platform::key_f1, 0, 0},
    {"F12", "\x1b[24~", platform::key_f1 + 11, 0, 0},
    {"Delete", "\x1b[3~", platform::key_delete, 0, 0},
    {"Page Up", "\x1b[5~", platform::key_prior, 0, 0},
    {"Ctrl+Up", "\x1b[1;5A", platform::key_arrow_up, 0, ctrl},
    {"Shift+Alt+Right", "\x1b[1;4C", platform::key_arrow_right, 0, shift | alt},
    {"Shift+Tab", "\x1b[Z", platform::key_tab, 0, shift},
    {"Alt+Up", "\x1b\x1b[A", platform::key_arrow_up, 0, alt},
    {"a sequence ending in q is not Q", "\x1b[12q", 0, 0, 0},
    {"unknown sequence", "\x1b[99~", 0, 0, 0},
    {"two-byte UTF-8", "\xc3\xa9", 0, 0xE9, 0},
    {"three-byte UTF-8", "\xe2\x82\xac", 0, 0x20AC, 0},
    {"four-byte UTF-8", "\xf0\x9f\x98\x80", 0, 0x1F600, 0},
    {"Alt with UTF-8", "\x1b\xd0\xb4", 0, 0x434, alt},
    {"stray continuation byte", "\x80", 0, 0xFFFD, 0},
    {"overlong UTF-8", "\xe0\x80\x80", 0, 0xFFFD, 0},
};

class Keys : public ::testing::TestWithParam<key_case> {};

TEST_P(Keys, OneKeyIsOneRecord) {
  const key_case& c = GetParam();
  console_input_record r{};
  // With more bytes possibly to come or not, the key takes all its bytes (a lone Esc only once
  // nothing more can come).
  for (bool more : {true, false}) {
    if (more && (c.bytes == "\x1b" || c.bytes == "\x1b\x1b")) {
      EXPECT_EQ(parse_exact(c.bytes, true, &r), 0u) << "an Esc waits for what may follow";
      continue;
    }
    ASSERT_EQ(parse_exact(c.bytes, more, &r), c.bytes.size());
    EXPECT_EQ(r.event_type, platform::key_event);
    EXPECT_TRUE(r.key_down);
    EXPECT_EQ(r.repeat_count, 1);
    EXPECT_EQ(r.virtual_key, c.virtual_key);
    EXPECT_EQ(r.character, c.character);
    EXPECT_EQ(r.control_state, c.control_state);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Keys, ::testing::ValuesIn(keys),
                         [](const ::testing::TestParamInfo<key_case>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// Every key of the table, back to back, comes out as the same records whether the bytes are
// given whole or arrive one at a time (more may come until the last byte has arrived).
TEST(KeyStream, WholeAndByteByByteGiveTheSameRecords) {
  std::string stream;
  std::vector<const key_case*> expected;
  for (const key_case& c : keys) {
    // A lone Esc followed by more bytes is no longer lone; those are tested on their own.
    if (c.bytes[0] == '\x1b' && (c.bytes.size() == 1 || c.bytes == "\x1b\x1b")) continue;
    stream += c.bytes;
    expected.push_back(&c);
  }
  stream += "\x1b";  // a lone Esc at the very end

  for (bool byte_by_byte : {false, true}) {
    std::vector<console_input_record> records;
    size_t start = 0;
    size_t have = byte_by_byte ? 1 : stream.size();
    while (start < stream.size()) {
      bool all_arrived = have == stream.size();
      console_input_record r{};
      size_t used = parse_exact(stream.substr(start, have - start), !all_arrived, &r);
      if (used == 0) {
        ASSERT_FALSE(all_arrived);
        ++have;
        continue;
      }
      records.push_back(r);
      start += used;
      if (have < start) have = start;
    }
    ASSERT_EQ(records.size(), expected.size() + 1) << (byte_by_byte ? "byte by byte" : "whole");
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(records[i].virtual_key, expected[i]->virtual_key) << expected[i]->what;
      EXPECT_EQ(records[i].control_state, expected[i]->control_state) << expected[i]->what;
    }
    EXPECT_EQ(records.back().virtual_key, platform::key_escape);
  }
}

struct cut_case {
  const char* what;
  std::string bytes;
  bool more_may_come;
  size_t used;  // 0: wait for more
  uint16_t virtual_key;
};

// Unfinished keys wait while more may come, and are decided on once nothing more comes.
TEST(KeyCuts, UnfinishedAndMalformedKeys) {
  const std::string long_csi = "\x1b[" + std::string(40, '1');
  const cut_case cases[] = {
      {"Esc [ waits", "\x1b[", true, 0, 0},
      {"Esc [ alone is a key of its own, not Esc", "\x1b[", false, 2, 0},
      {"Esc O waits", "\x1bO", true, 0, 0},
      {"Esc O alone is Alt+Shift+O", "\x1bO", false, 2, 'O'},
      {"Esc O before a control byte", "\x1bO\x1b", true, 2, 'O'},
      {"unfinished parameters wait", "\x1b[1;5", true, 0, 0},
      {"unfinished parameters without more", "\x1b[1;5", false, 5, 0},
      {"a control byte ends a sequence", "\x1b[1\x1b", true, 3, 0},
      {"a sequence is cut at its longest", long_csi, true, platform::key_sequence_max, 0},
      {"Esc before an unfinished sequence waits", "\x1b\x1b[", true, 0, 0},
      {"unfinished UTF-8 waits", "\xe2\x82", true, 0, 0},
      {"unfinished UTF-8 without more", "\xe2\x82", false, 2, 0},
      {"UTF-8 broken by another byte", "\xe2q", true, 1, 0},
      {"Esc [ q is a sequence, not Q", "\x1b[q", true, 3, 0},
  };
  for (const cut_case& c : cases) {
    console_input_record r{};
    r.virtual_key = 0xBEEF;
    size_t used = parse_exact(c.bytes, c.more_may_come, &r);
    EXPECT_EQ(used, c.used) << c.what;
    if (c.used == 0)
      EXPECT_EQ(r.virtual_key, 0xBEEF) << c.what << ": the record is left alone";
    else
      EXPECT_EQ(r.virtual_key, c.virtual_key) << c.what;
  }
  console_input_record r{};
  EXPECT_EQ(parse_key(nullptr, 0, false, &r), 0u);
}

}  // namespace
