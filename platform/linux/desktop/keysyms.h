// platform/linux/desktop/keysyms.h -- the X keysyms of the keys and characters typing presses,
// for every Linux backend that speaks keysyms (X11, and the Wayland keyboards built on xkb).
#pragma once
#include <cstdint>

namespace platform {

constexpr uint32_t keysym_shift_l = 0xffe1;

// The keysym of a press_key key (vk_ code or key_character + code point); 0 for none.
uint32_t key_keysym(uint32_t key);

// The keysym that types the character `code_point`: Latin-1 keysyms for Latin-1, the Unicode
// keysyms (0x01000000 + code point) for the rest.
uint32_t character_keysym(uint32_t code_point);

}  // namespace platform
