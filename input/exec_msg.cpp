// input/exec_msg.cpp -- the command interpreter: records, command words, numbers.
//
// A record is a word, one blank and the arguments; records end at a line feed, or at a comma
// followed by a blank or a line feed; a `text` record runs to the message's end. Every scan is
// bounded by the message's end.
#include "input/exec_msg.h"

#include <cstring>

#include "console/log.h"
#include "input/pointer.h"
#include "input/q_mouse.h"
#include "input/typing.h"
#include "platform/desktop.h"

namespace {

// Messages longer than this are noted as truncated in the log.
constexpr uint32_t print_limit = 64;

enum class command { down, key, scroll, text, touchmove, up, zoom, none };

struct word_entry {
  const char* word;
  command cmd;
};
// Sorted byte-wise: looked up by bisection.
constexpr word_entry word_table[] = {
    {"down", command::down},
    {"key", command::key},
    {"scroll", command::scroll},
    {"text", command::text},
    {"touchmove", command::touchmove},
    {"up", command::up},
    {"zoom", command::zoom},
};
constexpr int word_count = sizeof word_table / sizeof word_table[0];

command look_up(const char* word) {
  int lo = 0, hi = word_count;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    int c = std::strcmp(word, word_table[mid].word);
    if (c == 0) return word_table[mid].cmd;
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return command::none;
}

// Button letters and their press and release flags.
struct button_entry {
  char letter;
  uint32_t down;
  uint32_t up;
};
constexpr button_entry button_table[] = {
    {'L', platform::mouse_left_down, platform::mouse_left_up},
    {'M', platform::mouse_middle_down, platform::mouse_middle_up},
    {'R', platform::mouse_right_down, platform::mouse_right_up},
    {'X', platform::mouse_x_down, platform::mouse_x_up},
};

void press_button(Q_MOUSE* mouse, char letter, bool down) {
  for (size_t i = 0; i < sizeof button_table / sizeof button_table[0]; ++i) {
    const button_entry& b = button_table[i];
    if (b.letter == letter) {
      platform::mouse_event(down ? b.down : b.up, 0, 0, 0);
      const auto bit = static_cast<uint8_t>(1u << i);
      mouse->held_buttons = static_cast<uint8_t>(down ? mouse->held_buttons | bit : mouse->held_buttons & ~bit);
      return;
    }
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A decimal integer from p, never reading at or past `end`: white space skipped, an optional
// sign, digits; no digits give 0, values past the 32-bit range the nearest limit.
int32_t read_number(const char* p, const char* end) {
  while (p < end && is_space(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // Magnitudes are held just past the 32-bit range, so the sum never overflows.
  constexpr int64_t cap = int64_t{1} << 31;
  int64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > cap) v = cap;
  }
  if (negative) return v >= cap ? INT32_MIN : static_cast<int32_t>(-v);
  return v >= cap ? INT32_MAX : static_cast<int32_t>(v);
}

void zoom(Q_MOUSE* mouse, int32_t n) {
  // Fixed order: the window first (it may change the key), then key, wheel n, wheel 0, key.
  track_window(mouse);
  uint8_t key = mouse->zoom_key;
  platform::keybd_event(key, platform::key_down);
  platform::mouse_event(platform::mouse_wheel, 0, 0, n);
  platform::mouse_event(platform::mouse_wheel, 0, 0, 0);
  platform::keybd_event(key, platform::key_up);
}

}  // namespace

int32_t exec_records(Q_MOUSE* mouse, uint8_t* print, uint8_t print_once, char* text, uint32_t length) {
  if (*print) {
    if (print_once) *print = 0;
    if (length > print_limit) log_out("... (truncated)\n");
  }
  char* const end = text + length;
  char* record = text;
  for (;;) {
    char* blank = record;
    while (blank < end && *blank != 0 && *blank != ' ') ++blank;
    if (blank >= end || *blank == 0) return -1;
    *blank = 0;
    command cmd = look_up(record);
    char* arg = blank + 1;
    if (arg >= end) return 0;
    char* resume = arg;
    switch (cmd) {
      case command::down:
      case command::up:
        press_button(mouse, *arg, cmd == command::down);
        break;
      case command::touchmove:
      case command::scroll: {
        // The comma is looked for from the second byte on: the first number has one at least.
        char* comma = arg + 1;
        while (comma < end && *comma != ',') ++comma;
        if (comma >= end || comma + 1 >= end) return 0;
        char* second = comma + 1;
        int32_t dx = read_number(arg, end);
        int32_t dy = read_number(second, end);
        if (cmd == command::touchmove) {
          move_pointer(dx, dy);
        } else {
          scroll_by(mouse, dx, dy);
        }
        resume = second;
        break;
      }
      case command::zoom:
        zoom(mouse, read_number(arg, end));
        break;
      case command::key:
        resume = const_cast<char*>(key_record(mouse, arg, end));
        break;
      case command::text:
        // The text runs to the message's end: separators inside it are text.
        type_record(mouse, arg, end);
        return 0;
      case command::none:
        break;
    }
    // The record's end: a line feed, or a comma followed by a blank or a line feed. The byte
    // after any other comma is passed over. A record that runs to the message's end ends the
    // message, also when a comma is its last byte.
    char* t = resume + 1;
    bool separated = false;
    while (t < end) {
      if (*t == '\n') {
        separated = true;
        break;
      }
      if (*t == ',') {
        ++t;
        if (t >= end) break;
        if (*t == ' ' || *t == '\n') {
          separated = true;
          break;
        }
      }
      ++t;
    }
    if (!separated) return 0;
    char* next = t + 1;
    while (next < end && *next == ' ') ++next;
    if (next >= end || *next == 0) return 0;
    record = next;
  }
}

void release_held_buttons(Q_MOUSE* mouse) {
  for (size_t i = 0; i < sizeof button_table / sizeof button_table[0]; ++i)
    if (mouse->held_buttons & (1u << i)) platform::mouse_event(button_table[i].up, 0, 0, 0);
  mouse->held_buttons = 0;
  release_held_keys(mouse);
}
