// fuzz/exec_msg.cpp -- the command interpreter on any message, against the fake desktop.
//
// The first byte chooses the slot's print flags, the pointer mode and the application under the
// cursor; the rest is the message, in a buffer of exactly its bytes and the decoder's NUL, so a
// read past it traps. A reference walk of the records, written from the protocol's rules,
// gives the result, the bytes changed in place (blanks ending command words, nothing else),
// the button presses and releases in order, and each zoom's four events; the characters a
// `text` record types, and that every key a `key` record presses is released, last first.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "input/exec_msg.h"
#include "input/pointer.h"
#include "platform/desktop.h"
#include "tests/support/fake_desktop.h"
#include "websocket/q_task.h"

namespace {

struct command {
  std::string word;
  int32_t a = 0;
  int32_t b = 0;
  std::string text;  // a `text` record's bytes
};

int32_t number(const std::string& m, size_t p) {
  const size_t n = m.size();
  while (p < n && std::strchr(" \t\n\v\f\r", m[p]) && m[p] != 0) ++p;
  bool negative = false;
  if (p < n && (m[p] == '+' || m[p] == '-')) negative = m[p++] == '-';
  int64_t v = 0;
  while (p < n && m[p] >= '0' && m[p] <= '9' && v <= INT64_C(1) << 32) v = v * 10 + (m[p++] - '0');
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The records of `m` (changed in place as the interpreter changes its text) and the result.
int32_t walk(std::string* text, std::vector<command>* done) {
  std::string& m = *text;
  const size_t n = m.size();
  size_t pos = 0;
  for (;;) {
    size_t blank = pos;
    while (blank < n && m[blank] != 0 && m[blank] != ' ') ++blank;
    if (blank >= n || m[blank] == 0) return -1;
    std::string word = m.substr(pos, blank - pos);
    m[blank] = 0;
    size_t arg = blank + 1;
    if (arg >= n) return 0;
    size_t resume = arg;
    if (word == "down" || word == "up") {
      done->push_back({word, m[arg], 0});
    } else if (word == "touchmove" || word == "scroll") {
      size_t comma = arg + 1;
      while (comma < n && m[comma] != ',') ++comma;
      size_t second = comma < n ? comma + 1 : n + 1;
      if (second >= n) return 0;
      done->push_back({word, number(m, arg), number(m, second)});
      resume = second;
    } else if (word == "zoom") {
      done->push_back({word, number(m, arg), 0});
    } else if (word == "text") {
      done->push_back({word, 0, 0, m.substr(arg)});
      return 0;  // the text runs to the message's end
    } else if (word == "key") {
      // The name runs to a blank, line feed, carriage return or NUL; a comma ending it before a
      // blank or line feed is the separator, unless a '+' comes before it.
      size_t stop = arg;
      while (stop < n && m[stop] != ' ' && m[stop] != '\n' && m[stop] != '\r' && m[stop] != 0) ++stop;
      if (stop - arg >= 2 && m[stop - 1] == ',' && m[stop - 2] != '+' && stop < n &&
          (m[stop] == ' ' || m[stop] == '\n'))
        --stop;
      done->push_back({word});
      resume = stop > arg ? stop - 1 : arg;
    }
    size_t t = resume + 1;
    bool found = false;
    while (t < n && !found) {
      if (m[t] == '\n') {
        found = true;
      } else if (m[t] == ',') {
        ++t;
        if (t < n && (m[t] == ' ' || m[t] == '\n'))
          found = true;
        else
          ++t;
      } else {
        ++t;
      }
    }
    if (!found) return 0;
    size_t next = t + 1;
    while (next < n && m[next] == ' ') ++next;
    if (next >= n || m[next] == 0) return 0;
    pos = next;
  }
}

// What a text types: its characters without the controls, "" for invalid UTF-8; and how many
// line feeds and tabs it holds (none for invalid UTF-8).
std::string typed_text(const std::string& t, size_t* enters) {
  std::string out;
  *enters = 0;
  for (size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > t.size()) return *enters = 0, "";
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(t[i + k]);
      if ((d & 0xC0) != 0x80) return *enters = 0, "";
      cp = (cp << 6) | (d & 0x3F);
    }
    const uint32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return *enters = 0, "";
    if (cp == '\n' || cp == '\t') ++*enters;
    if (!(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) out.append(t, i, len);
    i += len;
  }
  return out;
}

uint32_t button_flag(char letter, bool down) {
  switch (letter) {
    case 'L': return down ? platform::mouse_left_down : platform::mouse_left_up;
    case 'M': return down ? platform::mouse_middle_down : platform::mouse_middle_up;
    case 'R': return down ? platform::mouse_right_down : platform::mouse_right_up;
    case 'X': return down ? platform::mouse_x_down : platform::mouse_x_up;
    default: return 0;
  }
}

constexpr uint32_t button_flags = platform::mouse_left_down | platform::mouse_left_up |
                                  platform::mouse_right_down | platform::mouse_right_up |
                                  platform::mouse_middle_down | platform::mouse_middle_up |
                                  platform::mouse_x_down | platform::mouse_x_up;

// Applications with different profiles: zoom keys, horizontal-scroll keys, negative factors,
// no raising, one that stops the search.
const char* const images[] = {"/usr/bin/xev", "/opt/visio/visio", "/opt/photoshop/photoshop",
                              "/opt/terraria/terraria", "/usr/bin/explorer", "/usr/lib/plugin-container",
                              "/opt/chrome/chrome", "/opt/acrobat/acrobat"};

Q_TASK* task = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  task = new Q_TASK;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  uint8_t control = in.byte();
  fake::desktop desk;
  desk.add_app(7, 100, images[control >> 5]);
  desk.windows.push_back({8, 8, {1920, 0, 1280, 1024}, 101});
  desk.monitors.push_back({1920, 0, 1280, 1024});
  desk.images[101] = images[(control >> 2) & 7];
  desk.cursor = {960, 540};
  use_mickeys = control & 1;
  task->mouse = Q_MOUSE{};
  task->print = (control >> 1) & 1;
  task->print_once = (control >> 2) & 1;

  std::vector<char> text(in.data, in.data + in.size);
  text.push_back('\0');  // the decoder's NUL after the payload
  text.shrink_to_fit();
  std::string want_text(in.data, in.data + in.size);
  std::vector<command> want;
  int32_t want_result = walk(&want_text, &want);

  int32_t r = exec_msg(task, text.data(), static_cast<uint32_t>(in.size));
  Q_FUZZ_CHECK(r == want_result, "result %d, expected %d", r, want_result);
  Q_FUZZ_CHECK(text[in.size] == '\0', "the NUL after the message was changed");
  Q_FUZZ_CHECK(std::memcmp(text.data(), want_text.data(), in.size) == 0,
               "the message was changed other than its command words' blanks");
  if (task->print_once) Q_FUZZ_CHECK(task->print == 0, "print kept with print_once");

  // Button events: exactly those of the down and up records with a known letter, in order.
  std::vector<uint32_t> want_buttons;
  for (const command& c : want)
    if (c.word == "down" || c.word == "up")
      if (uint32_t f = button_flag(static_cast<char>(c.a), c.word == "down")) want_buttons.push_back(f);
  std::vector<uint32_t> buttons;
  std::vector<std::string> injected = desk.injected();
  for (const std::string& call : injected) {
    unsigned flags = 0;
    if (std::sscanf(call.c_str(), "mouse_event 0x%x", &flags) == 1 && (flags & button_flags))
      buttons.push_back(flags);
  }
  Q_FUZZ_CHECK(buttons == want_buttons, "%zu button events, expected %zu", buttons.size(), want_buttons.size());

  // Each zoom: key down, wheel n, wheel 0, key up, one after the other, in the records' order.
  size_t at = 0;
  for (const command& c : want) {
    if (c.word != "zoom") continue;
    char wheel[64];
    std::snprintf(wheel, sizeof wheel, "mouse_event 0x%04x 0 0 %d", platform::mouse_wheel, c.a);
    bool found = false;
    while (!found && at + 3 < injected.size()) {
      found = injected[at].rfind("keybd_event", 0) == 0 && injected[at].find("down") != std::string::npos &&
              injected[at + 1] == wheel && injected[at + 2] == "mouse_event 0x0800 0 0 0" &&
              injected[at + 3].rfind("keybd_event", 0) == 0 && injected[at + 3].find("up") != std::string::npos &&
              injected[at].substr(0, 16) == injected[at + 3].substr(0, 16);
      ++at;
    }
    Q_FUZZ_CHECK(found, "zoom %d not carried out as key, wheel, wheel 0, key", c.a);
    at += 3;  // past the block just found
  }

  // Typing: the text's characters, and keys released in the reverse order of their presses.
  std::string typed;
  std::vector<std::string> held;
  size_t key_events = 0, pointer_events = 0;
  for (const std::string& call : injected) {
    if (call.rfind("type_text ", 0) == 0) {
      typed += call.substr(10);
    } else if (call.rfind("press_key ", 0) == 0) {
      ++key_events;
      const size_t way = call.rfind(' ');
      const std::string key = call.substr(10, way - 10);
      if (call.compare(way + 1, std::string::npos, "down") == 0) {
        held.push_back(key);
      } else {
        Q_FUZZ_CHECK(!held.empty() && held.back() == key, "%s without its press last", call.c_str());
        if (!held.empty()) held.pop_back();
      }
    } else {
      ++pointer_events;
    }
  }
  Q_FUZZ_CHECK(held.empty(), "%zu keys left held", held.size());
  Q_FUZZ_CHECK(task->mouse.held_key_count == 0, "the slot notes keys held");
  std::string want_typed;
  size_t enters = 0, keys = 0;
  for (const command& c : want) {
    if (c.word == "text") want_typed = typed_text(c.text, &enters);
    if (c.word == "key") ++keys;
  }
  Q_FUZZ_CHECK(typed == want_typed, "typed %zu bytes, expected %zu", typed.size(), want_typed.size());
  // A key record gives at most five presses and their releases; a text, one Enter or Tab each.
  Q_FUZZ_CHECK(key_events <= 10 * keys + 2 * enters, "%zu key events", key_events);

  // No command gives more than four events, and raising a window one call more.
  Q_FUZZ_CHECK(pointer_events <= 5 * want.size(), "%zu events for %zu commands", pointer_events, want.size());
  return 0;
}
