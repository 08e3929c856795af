// platform/linux/wayland/typing_keymap.cpp -- the typing keymap's text, compiled by xkbcommon
// (which checks it and names the modifiers' bits).
#include "platform/linux/wayland/typing_keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <string>

#include "platform/desktop.h"
#include "platform/linux/desktop/keysyms.h"
#include "platform/linux/wayland/key_evdev.h"

namespace platform::wayland {
namespace {

// xkb keycodes are evdev codes plus 8, and stop at 255.
constexpr uint32_t evdev_offset = 8;
constexpr uint32_t last_evdev = 255 - evdev_offset;

bool named_code(uint32_t evdev) {
  uint32_t count = 0;
  const uint32_t* keys = named_keys(&count);
  for (uint32_t i = 0; i < count; ++i) {
    if (key_evdev(keys[i]) == evdev) return true;
  }
  return false;
}

struct slot_table {
  uint32_t codes[character_slot_count] = {};
  slot_table() {
    uint32_t n = 0;
    for (uint32_t code = 2; code <= last_evdev && n < character_slot_count; ++code) {
      if (!named_code(code)) codes[n++] = code;
    }
  }
};

void add_key(std::string* symbols, std::string* keycodes, uint32_t evdev, uint32_t keysym) {
  char line[96];
  std::snprintf(line, sizeof line, "  <E%u> = %u;\n", evdev, evdev + evdev_offset);
  *keycodes += line;
  std::snprintf(line, sizeof line, "  key <E%u> { [ 0x%x ] };\n", evdev, keysym);
  *symbols += line;
}

}  // namespace

uint32_t slot_evdev(uint32_t i) {
  static const slot_table table;
  return i < character_slot_count ? table.codes[i] : 0;
}

int make_typing_keymap(const uint32_t* slots, keymap_file* out) {
  out->fd = -1;
  std::string keycodes = "xkb_keycodes \"q_velloro\" {\n  minimum = 8;\n  maximum = 255;\n";
  std::string symbols = "xkb_symbols \"q_velloro\" {\n";
  uint32_t count = 0;
  const uint32_t* keys = named_keys(&count);
  for (uint32_t i = 0; i < count; ++i) add_key(&symbols, &keycodes, key_evdev(keys[i]), key_keysym(keys[i]));
  for (uint32_t i = 0; i < character_slot_count; ++i) {
    if (slots[i]) add_key(&symbols, &keycodes, slot_evdev(i), character_keysym(slots[i]));
  }
  char line[160];
  std::snprintf(line, sizeof line,
                "  modifier_map Shift { <E%u> };\n  modifier_map Control { <E%u> };\n"
                "  modifier_map Mod1 { <E%u> };\n  modifier_map Mod4 { <E%u> };\n",
                key_evdev(vk_shift), key_evdev(vk_control), key_evdev(vk_menu), key_evdev(vk_lwin));
  symbols += line;
  std::string text = "xkb_keymap {\n" + keycodes + "};\nxkb_types \"q_velloro\" { include \"complete\" };\n" +
                     "xkb_compatibility \"q_velloro\" { include \"complete\" };\n" + symbols + "};\n};\n";
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!context) return -1;
  xkb_keymap* keymap =
      xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  int result = keymap ? keymap_to_file(keymap, out) : -1;
  if (keymap) xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return result;
}

}  // namespace platform::wayland
