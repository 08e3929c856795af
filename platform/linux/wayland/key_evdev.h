// platform/linux/wayland/key_evdev.h -- the evdev codes (linux/input-event-codes.h) of the keys
// typing names, for the Wayland keyboards that take key codes.
#pragma once

#include <cstdint>

namespace platform::wayland {

// The evdev code of a press_key key that is not a character (vk_shift ... vk_media_play_pause);
// 0 for none.
uint32_t key_evdev(uint32_t key);

// Every such key, for tables built over them: `count` is set to their number.
const uint32_t* named_keys(uint32_t* count);

}  // namespace platform::wayland
