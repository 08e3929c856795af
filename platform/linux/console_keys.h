// platform/linux/console_keys.h -- terminal input bytes cut into key records, one record a key.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/console.h"

namespace platform {

// Virtual-key codes the terminal's keys are given.
constexpr uint16_t key_back = 0x08;
constexpr uint16_t key_tab = 0x09;
constexpr uint16_t key_clear = 0x0C;
constexpr uint16_t key_return = 0x0D;
constexpr uint16_t key_space = 0x20;
constexpr uint16_t key_prior = 0x21;
constexpr uint16_t key_next = 0x22;
constexpr uint16_t key_end = 0x23;
constexpr uint16_t key_home = 0x24;
constexpr uint16_t key_arrow_left = 0x25;
constexpr uint16_t key_arrow_up = 0x26;
constexpr uint16_t key_arrow_right = 0x27;
constexpr uint16_t key_arrow_down = 0x28;
constexpr uint16_t key_insert = 0x2D;
constexpr uint16_t key_delete = 0x2E;
constexpr uint16_t key_f1 = 0x70;  // F1 to F24 follow in order

// The longest escape sequence taken as one key; a longer one is cut there.
constexpr size_t key_sequence_max = 32;

// Cuts the key that starts at bytes[0] (length > 0) into `record`: the number of bytes it takes.
// Returns 0, leaving `record` alone, when the bytes so far may be the start of a longer key
// (an Esc, an unfinished escape sequence or UTF-8 character) and `more_may_come` is set; with it
// clear, the bytes in hand are decided on: a lone Esc byte is the Esc key. Never reads beyond
// `length`.
size_t parse_key(const uint8_t* bytes, size_t length, bool more_may_come,
                 console_input_record* record);

// An input handle over an open terminal (or other) descriptor, for tests. The handle does not
// own the descriptor; free it with console_input_free once no watch uses it.
console_input_t console_input_from_fd(int fd);
void console_input_free(console_input_t input);

// The number of control handlers installed, for tests.
uint32_t console_ctrl_handler_count();

// How long, in milliseconds, the rest of a key may take to arrive after its first bytes (an Esc,
// an unfinished sequence) before those are decided on: 50. Tests lengthen it, so that a key
// written in two parts is still one however slowly the second part comes.
extern std::atomic<int> console_escape_wait_ms;

}  // namespace platform
