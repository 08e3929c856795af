// platform/linux/wayland/typing_keymap.h -- the keymap of a virtual keyboard that types: the
// named keys at their evdev codes, and spare keys that each type one character, filled per text.
#pragma once

#include <cstdint>

#include "platform/linux/wayland/keymap.h"

namespace platform::wayland {

// Characters one keymap can hold at once.
constexpr uint32_t character_slot_count = 48;

// The evdev code of character slot `i` (below character_slot_count): codes no named key uses.
uint32_t slot_evdev(uint32_t i);

// Compiles the keymap whose slot i types code point slots[i] (0: none) into `out`, the modifiers
// at the bits the US keymap gives them: 0 on success, else -1. The caller closes the descriptor.
int make_typing_keymap(const uint32_t* slots, keymap_file* out);

}  // namespace platform::wayland
