// platform/windows/typing.h -- the SendInput records that type: characters as UTF-16 units
// (KEYEVENTF_UNICODE), keys by their virtual-key codes with scan codes.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

namespace platform {

// Room the inputs of typing_text_inputs need per character: a surrogate pair, down and up.
constexpr uint32_t typing_inputs_per_character = 4;
// Room typing_key_inputs needs: the key and the Shift it may need.
constexpr uint32_t typing_inputs_per_key = 2;

// Fills `out` (typing_inputs_per_character * count of room) with the press and release of every
// UTF-16 unit of the characters; the number of inputs. Characters past U+10FFFF and surrogates
// give none.
UINT typing_text_inputs(const uint32_t* text, uint32_t count, INPUT* out);

// The inputs that press (flags key_down) or release (key_up) a press_key key into `out` (room
// typing_inputs_per_key): a press takes Shift first where the character needs it, a release lets
// it go last. Their number, 0 for a key without a virtual key; `*vk` is the key's.
UINT typing_key_inputs(uint32_t key, uint32_t flags, INPUT* out, uint8_t* vk);

}  // namespace platform
