// platform/linux/console_keys.cpp -- terminal input bytes cut into key records: a byte, a UTF-8
// character or a whole escape sequence is one key, so that an arrow key is never taken for Esc.
#include "platform/linux/console_keys.h"

#include <array>

namespace platform {
namespace {

constexpr uint8_t esc = 0x1B;
constexpr uint8_t csi_introducer = '[';
constexpr uint8_t ss3_introducer = 'O';
constexpr uint32_t replacement_character = 0xFFFD;

struct ascii_key {
  uint16_t virtual_key;
  uint32_t control_state;
};

// The key each 7-bit byte stands for. Control bytes are Ctrl with a letter, except those that
// terminals send for Backspace, Tab and Enter (Enter arrives as a line feed: the terminal keeps
// its carriage-return translation). Punctuation depends on the keyboard layout: no key code.
constexpr std::array<ascii_key, 128> make_ascii_keys() {
  std::array<ascii_key, 128> keys{};
  keys[0x00] = {key_space, left_ctrl_pressed};
  for (uint8_t c = 0x01; c <= 0x1A; ++c) keys[c] = {uint16_t('A' + c - 1), left_ctrl_pressed};
  keys[0x08] = {key_back, 0};
  keys[0x09] = {key_tab, 0};
  keys[0x0A] = {key_return, 0};
  keys[0x0D] = {key_return, 0};
  keys[0x1B] = {key_escape, 0};
  for (uint8_t c = 0x1C; c <= 0x1F; ++c) keys[c] = {0, left_ctrl_pressed};
  keys[' '] = {key_space, 0};
  for (uint8_t c = '0'; c <= '9'; ++c) keys[c] = {c, 0};
  for (uint8_t c = 'A'; c <= 'Z'; ++c) keys[c] = {c, shift_pressed};
  for (uint8_t c = 'a'; c <= 'z'; ++c) keys[c] = {uint16_t(c - 'a' + 'A'), 0};
  keys[0x7F] = {key_back, 0};
  return keys;
}
constexpr std::array<ascii_key, 128> ascii_keys = make_ascii_keys();

struct final_key {
  uint8_t final_byte;
  uint16_t virtual_key;
};

// CSI sequences told apart by their final byte ("ESC [ A", "ESC [ 1 ; 5 A").
constexpr final_key csi_finals[] = {
    {'A', key_arrow_up},   {'B', key_arrow_down},      {'C', key_arrow_right},     {'D', key_arrow_left},
    {'E', key_clear}, {'F', key_end},      {'H', key_home},      {'Z', key_tab},
    {'P', key_f1},   {'Q', key_f1 + 1},    {'R', key_f1 + 2},    {'S', key_f1 + 3},
};

// SS3 sequences ("ESC O A"): cursor keys in application mode, F1 to F4, keypad Enter.
constexpr final_key ss3_finals[] = {
    {'A', key_arrow_up},   {'B', key_arrow_down},   {'C', key_arrow_right},  {'D', key_arrow_left},
    {'E', key_clear}, {'F', key_end},   {'H', key_home},   {'M', key_return},
    {'P', key_f1},   {'Q', key_f1 + 1}, {'R', key_f1 + 2}, {'S', key_f1 + 3},
};

struct numbered_key {
  uint16_t number;
  uint16_t virtual_key;
};

// "ESC [ n ~" keys by their first parameter.
constexpr numbered_key tilde_keys[] = {
    {1, key_home},       {2, key_insert},     {3, key_delete},     {4, key_end},
    {5, key_prior},      {6, key_next},       {7, key_home},       {8, key_end},
    {11, key_f1},        {12, key_f1 + 1},    {13, key_f1 + 2},    {14, key_f1 + 3},
    {15, key_f1 + 4},    {17, key_f1 + 5},    {18, key_f1 + 6},    {19, key_f1 + 7},
    {20, key_f1 + 8},    {21, key_f1 + 9},    {23, key_f1 + 10},   {24, key_f1 + 11},
    {25, key_f1 + 12},   {26, key_f1 + 13},   {28, key_f1 + 14},   {29, key_f1 + 15},
    {31, key_f1 + 16},   {32, key_f1 + 17},   {33, key_f1 + 18},   {34, key_f1 + 19},
};

// xterm's modifier parameter, less one, is a bit set of these.
constexpr uint32_t modifier_states[] = {shift_pressed, left_alt_pressed, left_ctrl_pressed};

template <typename Table>
uint16_t lookup_final(const Table& table, uint8_t final_byte) {
  for (const auto& entry : table)
    if (entry.final_byte == final_byte) return entry.virtual_key;
  return 0;
}

uint16_t lookup_number(uint32_t number) {
  for (const auto& entry : tilde_keys)
    if (entry.number == number) return entry.virtual_key;
  return 0;
}

void make_record(console_input_record* record, uint16_t virtual_key, uint32_t character,
                 uint32_t control_state) {
  *record = {};
  record->event_type = key_event;
  record->key_down = true;
  record->repeat_count = 1;
  record->virtual_key = virtual_key;
  record->character = character;
  record->control_state = control_state;
}

bool is_continuation(uint8_t c) { return (c & 0xC0) == 0x80; }

// The number of bytes of a UTF-8 character that starts with `lead`, 0 for a byte that cannot
// start one.
size_t utf8_length(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

uint32_t decode_utf8(const uint8_t* bytes, size_t length) {
  uint32_t cp = bytes[0] & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (bytes[i] & 0x3F);
  constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (cp < smallest[length] || surrogate || cp > 0x10FFFF) return replacement_character;
  return cp;
}

// A key that is not an escape sequence: an ASCII byte or a UTF-8 character.
size_t parse_plain(const uint8_t* bytes, size_t length, bool more_may_come,
                   console_input_record* record) {
  uint8_t lead = bytes[0];
  if (lead < 0x80) {
    make_record(record, ascii_keys[lead].virtual_key, lead, ascii_keys[lead].control_state);
    return 1;
  }
  size_t need = utf8_length(lead);
  size_t have = 1;
  while (have < need && have < length && is_continuation(bytes[have])) ++have;
  if (need == 0 || (have < need && have < length)) {
    // Not UTF-8: the bytes read so far are one key without a character.
    make_record(record, 0, replacement_character, 0);
    return have;
  }
  if (have < need) {
    if (more_may_come) return 0;
    make_record(record, 0, replacement_character, 0);
    return have;
  }
  make_record(record, 0, decode_utf8(bytes, need), 0);
  return need;
}

// "ESC [ parameters intermediates final". bytes[0..1] are ESC and '['.
size_t parse_csi(const uint8_t* bytes, size_t length, bool more_may_come,
                 console_input_record* record) {
  uint32_t params[2] = {0, 0};
  size_t param = 0;
  for (size_t i = 2; i < length && i < key_sequence_max; ++i) {
    uint8_t c = bytes[i];
    if (c >= 0x40 && c <= 0x7E) {
      uint16_t key = c == '~' ? lookup_number(params[0]) : lookup_final(csi_finals, c);
      uint32_t state = c == 'Z' ? shift_pressed : 0;
      uint32_t modifiers = params[1] > 1 ? params[1] - 1 : 0;
      for (size_t bit = 0; bit < std::size(modifier_states); ++bit)
        if (modifiers & (1u << bit)) state |= modifier_states[bit];
      make_record(record, key, 0, state);
      return i + 1;
    }
    if (c < 0x20 || c > 0x3F) {
      // Not a sequence byte: the sequence ends before it, as a key without a code.
      make_record(record, 0, 0, 0);
      return i;
    }
    if (c >= '0' && c <= '9') {
      if (param < 2 && params[param] < 10000) params[param] = params[param] * 10 + (c - '0');
    } else if (c == ';') {
      ++param;
    }
  }
  size_t taken = length < key_sequence_max ? length : key_sequence_max;
  if (taken == length && more_may_come) return 0;
  make_record(record, 0, 0, 0);
  return taken;
}

// A key that starts with ESC and is not Alt with another key: a lone Esc or a sequence.
size_t parse_escape(const uint8_t* bytes, size_t length, bool more_may_come,
                    console_input_record* record) {
  if (length == 1) {
    if (more_may_come) return 0;
    make_record(record, key_escape, esc, 0);
    return 1;
  }
  if (bytes[1] == csi_introducer) return parse_csi(bytes, length, more_may_come, record);
  if (bytes[1] == ss3_introducer) {
    if (length == 2 && more_may_come) return 0;
    if (length == 2 || bytes[2] < 0x20 || bytes[2] > 0x7E) {
      // Not a sequence (nothing followed, or a byte that cannot end one): Alt+Shift+O.
      make_record(record, 'O', 'O', shift_pressed | left_alt_pressed);
      return 2;
    }
    make_record(record, lookup_final(ss3_finals, bytes[2]), 0, 0);
    return 3;
  }
  make_record(record, key_escape, esc, 0);
  return 1;
}

}  // namespace

size_t parse_key(const uint8_t* bytes, size_t length, bool more_may_come,
                 console_input_record* record) {
  if (length == 0) return 0;
  if (bytes[0] != esc) return parse_plain(bytes, length, more_may_come, record);
  if (length == 1 || bytes[1] == csi_introducer || bytes[1] == ss3_introducer)
    return parse_escape(bytes, length, more_may_come, record);

  // ESC before another key is that key with Alt ("ESC q" is Alt+Q, "ESC ESC [ A" Alt+Up).
  size_t inner = bytes[1] == esc ? parse_escape(bytes + 1, length - 1, more_may_come, record)
                                 : parse_plain(bytes + 1, length - 1, more_may_come, record);
  if (inner == 0) return 0;
  record->control_state |= left_alt_pressed;
  return inner + 1;
}

}  // namespace platform
