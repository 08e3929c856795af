// platform/linux/wayland/keymap.h -- the keyboard a Wayland backend presents: the keys of the
// input layer as evdev codes, and an xkb keymap for them in a memory file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/desktop.h"

namespace platform::wayland {

// The keys the input layer presses, with their evdev codes (KEY_LEFTSHIFT and so on).
struct key_code {
  uint8_t key;
  uint32_t evdev;
};
constexpr key_code key_codes[] = {
    {vk_shift, 42},
    {vk_control, 29},
    {vk_menu, 56},
};
constexpr size_t key_code_count = sizeof key_codes / sizeof key_codes[0];

// The index in key_codes of `key`, or -1.
int key_index(uint8_t key);

// An xkb keymap (text form) in a sealed memory file, and the modifier bit of each key_codes
// entry in it (0 when the keymap has no such modifier).
struct keymap_file {
  int fd = -1;
  uint32_t size = 0;  // the text's bytes and its NUL
  uint32_t modifier_masks[key_code_count] = {};
  uint32_t super_mask = 0;  // Super's bit
};

// Writes `keymap` (an xkb_keymap*) into `out` as above: 0 on success, else -1.
int keymap_to_file(void* keymap, keymap_file* out);

// Compiles the default keymap (evdev rules, US layout) into `out`: 0 on success, else -1 and
// `out->fd` stays -1. The caller closes the descriptor.
int make_keymap_file(keymap_file* out);

}  // namespace platform::wayland
