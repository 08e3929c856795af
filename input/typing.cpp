// input/typing.cpp -- the typing commands: UTF-8 text into characters, key names into keys.
#include "input/typing.h"

#include <cstring>

#include "console/log.h"
#include "input/q_mouse.h"
#include "platform/desktop.h"

namespace {

using namespace platform;

// Characters handed to the desktop in one call; longer texts take several.
constexpr uint32_t text_chunk = 64;
// Key names longer than this are unknown; the log shows at most this much of one.
constexpr uint32_t key_name_max = 32;

struct key_entry {
  const char* name;
  uint32_t key;
};
constexpr key_entry modifier_table[] = {
    {"ctrl", vk_control},
    {"shift", vk_shift},
    {"alt", vk_menu},
    {"super", vk_lwin},
};
constexpr key_entry key_table[] = {
    {"enter", vk_return},      {"backspace", vk_back},     {"tab", vk_tab},
    {"escape", vk_escape},     {"delete", vk_delete},      {"insert", vk_insert},
    {"home", vk_home},         {"end", vk_end},            {"pageup", vk_prior},
    {"pagedown", vk_next},     {"left", vk_left},          {"right", vk_right},
    {"up", vk_up},             {"down", vk_down},          {"f1", vk_f1},
    {"f2", vk_f1 + 1},         {"f3", vk_f1 + 2},          {"f4", vk_f1 + 3},
    {"f5", vk_f1 + 4},         {"f6", vk_f1 + 5},          {"f7", vk_f1 + 6},
    {"f8", vk_f1 + 7},         {"f9", vk_f1 + 8},          {"f10", vk_f1 + 9},
    {"f11", vk_f1 + 10},       {"f12", vk_f12},            {"space", vk_space},
    {"menu", vk_apps},         {"printscreen", vk_snapshot}, {"volumeup", vk_volume_up},
    {"volumedown", vk_volume_down}, {"mute", vk_volume_mute}, {"playpause", vk_media_play_pause},
    {"nexttrack", vk_media_next_track}, {"prevtrack", vk_media_prev_track},
};

// The key of a name [name, name + length) in `table`, 0 when it has none.
template <size_t n>
uint32_t look_up(const key_entry (&table)[n], const char* name, size_t length) {
  for (const key_entry& e : table) {
    if (std::strlen(e.name) == length && std::memcmp(e.name, name, length) == 0) return e.key;
  }
  return 0;
}

// One UTF-8 character from *p (before `end`): its code point, *p moved past it; -1 for a
// malformed one (overlong forms, surrogates and values past U+10FFFF included).
int32_t next_character(const unsigned char** p, const unsigned char* end) {
  const unsigned char* s = *p;
  const unsigned char c = *s;
  if (c < 0x80) {
    *p = s + 1;
    return c;
  }
  int extra;
  uint32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (end - s <= extra) return -1;
  for (int i = 1; i <= extra; ++i) {
    if ((s[i] & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *p = s + 1 + extra;
  return static_cast<int32_t>(cp);
}

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void tap(uint32_t key) {
  press_key(key, key_down);
  press_key(key, key_up);
}

void note_unknown_key(Q_MOUSE* mouse, const char* name, size_t length) {
  if (mouse->noted_key_name) return;
  mouse->noted_key_name = 1;
  char line[key_name_max + 48];
  if (length > key_name_max) length = key_name_max;
  // Shown through the escaping log: the name is the client's.
  std::memcpy(line, "!! key: unknown key \"", 21);
  std::memcpy(line + 21, name, length);
  std::memcpy(line + 21 + length, "\"\n", 3);
  log_untrusted(line);
}

void press(Q_MOUSE* mouse, uint32_t key) {
  press_key(key, key_down);
  if (mouse->held_key_count < Q_MOUSE::max_held_keys) mouse->held_keys[mouse->held_key_count++] = key;
}

}  // namespace

void type_record(Q_MOUSE* mouse, const char* text, const char* end) {
  const auto* first = reinterpret_cast<const unsigned char*>(text);
  const auto* last = reinterpret_cast<const unsigned char*>(end);
  // The whole text is checked before anything is typed.
  for (const unsigned char* p = first; p < last;) {
    if (next_character(&p, last) < 0) {
      if (!mouse->noted_bad_text) log_out("!! text: invalid UTF-8, nothing typed\n");
      mouse->noted_bad_text = 1;
      return;
    }
  }
  uint32_t chunk[text_chunk];
  uint32_t n = 0;
  for (const unsigned char* p = first; p < last;) {
    const auto cp = static_cast<uint32_t>(next_character(&p, last));
    if (!is_control(cp)) {
      chunk[n++] = cp;
      if (n == text_chunk) {
        type_text(chunk, n);
        n = 0;
      }
      continue;
    }
    if (cp != '\n' && cp != '\t') continue;
    if (n) type_text(chunk, n);
    n = 0;
    tap(cp == '\n' ? vk_return : vk_tab);
  }
  if (n) type_text(chunk, n);
}

const char* key_record(Q_MOUSE* mouse, const char* arg, const char* end) {
  // The name runs to a blank, a line feed, a carriage return or a NUL; a comma that ends it
  // before a blank or a line feed separates the record (unless it is the key itself).
  const char* stop = arg;
  while (stop < end && *stop != ' ' && *stop != '\n' && *stop != '\r' && *stop != 0) ++stop;
  if (stop - arg >= 2 && stop[-1] == ',' && stop[-2] != '+' && stop < end && (*stop == ' ' || *stop == '\n')) --stop;
  const char* resume = stop > arg ? stop - 1 : arg;
  const size_t length = static_cast<size_t>(stop - arg);

  // Modifiers: every piece that a '+' ends, the '+' not its first byte.
  uint32_t keys[Q_MOUSE::max_held_keys];
  uint32_t count = 0;
  const char* piece = arg;
  bool known = length > 0;
  for (;;) {
    const char* plus = piece + 1;
    while (plus < stop && *plus != '+') ++plus;
    if (plus >= stop || !known) break;
    const uint32_t modifier = look_up(modifier_table, piece, static_cast<size_t>(plus - piece));
    if (!modifier || count + 1 >= Q_MOUSE::max_held_keys) {
      known = false;
      break;
    }
    bool repeated = false;
    for (uint32_t i = 0; i < count; ++i) repeated = repeated || keys[i] == modifier;
    if (!repeated) keys[count++] = modifier;
    piece = plus + 1;
  }
  // The key: a name, a modifier alone, or one character.
  uint32_t key = 0;
  if (known && piece < stop) {
    const auto size = static_cast<size_t>(stop - piece);
    key = look_up(key_table, piece, size);
    if (!key) key = look_up(modifier_table, piece, size);
    if (!key) {
      const auto* p = reinterpret_cast<const unsigned char*>(piece);
      const int32_t cp = next_character(&p, reinterpret_cast<const unsigned char*>(stop));
      if (cp > ' ' && !is_control(static_cast<uint32_t>(cp)) &&
          p == reinterpret_cast<const unsigned char*>(stop)) {
        const uint32_t lower = cp >= 'A' && cp <= 'Z' ? static_cast<uint32_t>(cp) + ('a' - 'A') : static_cast<uint32_t>(cp);
        key = key_character + lower;
      }
    }
  }
  if (!key) {
    note_unknown_key(mouse, arg, length);
    return resume;
  }
  for (uint32_t i = 0; i < count; ++i) press(mouse, keys[i]);
  press(mouse, key);
  while (mouse->held_key_count > 0) press_key(mouse->held_keys[--mouse->held_key_count], key_up);
  return resume;
}

void release_held_keys(Q_MOUSE* mouse) {
  while (mouse->held_key_count > 0) press_key(mouse->held_keys[--mouse->held_key_count], key_up);
  mouse->noted_key_name = 0;
  mouse->noted_bad_text = 0;
}
