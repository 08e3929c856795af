// fuzz/console_keys.cpp -- the terminal key parser on any input, in pieces as a terminal sends it.
//
// The fuzzer's bytes choose where the input is cut into reads and, at each cut, whether the next
// read comes in time (the parser is told more may come) or only after the wait for the rest of
// a key has run out (the bytes in hand are decided on, as the console's reader does); the rest
// is the input. Every call sees the bytes in hand in an allocation of exactly their size, so a
// read past them traps.
//
// Checked: every record is a key press with a code point that exists and only the modifier flags
// a terminal can express; a call that may wait takes nothing or a whole key, one that decides
// takes at least a byte, and never more than a sequence's limit and its Alt prefix; and reads
// that come in time change nothing: the keys are those of each stretch between two late reads
// parsed whole.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/linux/console_keys.h"

namespace {

using platform::console_input_record;

constexpr uint32_t known_states = platform::shift_pressed | platform::left_alt_pressed | platform::left_ctrl_pressed;

bool same(const console_input_record& a, const console_input_record& b) {
  return a.event_type == b.event_type && a.key_down == b.key_down && a.repeat_count == b.repeat_count &&
         a.virtual_key == b.virtual_key && a.character == b.character && a.control_state == b.control_state;
}

// One call on a copy of the bytes in hand that ends where they end.
size_t parse(const uint8_t* bytes, size_t length, bool more_may_come, console_input_record* record) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
  std::memcpy(copy.get(), bytes, length);
  console_input_record r;
  std::memset(&r, 0xA5, sizeof r);
  const console_input_record untouched = r;
  size_t used = platform::parse_key(copy.get(), length, more_may_come, &r);
  Q_FUZZ_CHECK(used <= length, "took %zu of %zu bytes", used, length);
  Q_FUZZ_CHECK(used <= platform::key_sequence_max + 1, "one key of %zu bytes", used);
  if (!more_may_come) Q_FUZZ_CHECK(used >= 1, "nothing taken of %zu bytes decided on", length);
  if (used == 0) {
    Q_FUZZ_CHECK(std::memcmp(&r, &untouched, sizeof r) == 0, "record changed without a key");
    return 0;
  }
  Q_FUZZ_CHECK(r.event_type == platform::key_event && r.key_down && r.repeat_count == 1, "not a key press");
  Q_FUZZ_CHECK(r.character <= 0x10FFFF && !(r.character >= 0xD800 && r.character <= 0xDFFF),
               "character U+%X", r.character);
  Q_FUZZ_CHECK((r.control_state & ~known_states) == 0, "control state 0x%X", r.control_state);
  *record = r;
  return used;
}

// A stretch of input that arrived in time, parsed whole, then decided on at its end.
void parse_stretch(const uint8_t* bytes, size_t length, std::vector<console_input_record>* keys) {
  size_t at = 0;
  while (at < length) {
    console_input_record r;
    size_t used = parse(bytes + at, length - at, true, &r);
    if (used == 0) used = parse(bytes + at, length - at, false, &r);
    keys->push_back(r);
    at += used;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  struct cut {
    size_t bytes;
    bool late;  // the read after this one comes only after the wait has run out
  };
  std::vector<cut> cuts(in.byte() % 16);
  for (cut& c : cuts) {
    uint8_t b = in.byte();
    c = {static_cast<size_t>(1 + (b & 0x3F)), (b & 0x80) != 0};
  }
  const uint8_t* input = in.data;
  const size_t total = in.size;

  // As the console's reader takes them: each read appended to what is pending, keys taken while
  // they are whole; an unfinished one waits for the next read, or is decided on when that is late.
  std::vector<console_input_record> got;
  std::vector<uint8_t> pending;
  std::vector<size_t> stretch_ends;  // where each late read begins, and the end
  size_t taken = 0;
  for (size_t k = 0; taken < total; ++k) {
    size_t n = k < cuts.size() ? std::min(cuts[k].bytes, total - taken) : total - taken;
    bool last = taken + n == total;
    bool late = last || (k < cuts.size() && cuts[k].late);
    pending.insert(pending.end(), input + taken, input + taken + n);
    taken += n;
    if (late) stretch_ends.push_back(taken);
    size_t at = 0;
    while (at < pending.size()) {
      console_input_record r;
      size_t used = parse(pending.data() + at, pending.size() - at, true, &r);
      if (used == 0) {
        if (!late) break;
        used = parse(pending.data() + at, pending.size() - at, false, &r);
      }
      got.push_back(r);
      at += used;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }

  std::vector<console_input_record> want;
  size_t from = 0;
  for (size_t end : stretch_ends) {
    parse_stretch(input + from, end - from, &want);
    from = end;
  }
  Q_FUZZ_CHECK(got.size() == want.size(), "%zu keys, the stretches hold %zu", got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    Q_FUZZ_CHECK(same(got[i], want[i]), "key %zu differs: 0x%X U+%X 0x%X, whole 0x%X U+%X 0x%X", i,
                 got[i].virtual_key, got[i].character, got[i].control_state, want[i].virtual_key,
                 want[i].character, want[i].control_state);
  return 0;
}
