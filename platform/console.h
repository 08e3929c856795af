// platform/console.h -- the process's console: its window and title, control events, keyboard
// input records and the watch that waits for them.
#pragma once
#include <cstdint>

namespace platform {

struct console_window_object;
struct console_input_object;
struct console_wait_object;
using console_window_t = console_window_object*;  // null: the process has no console window
using console_input_t = console_input_object*;    // null: no input handle
using console_wait_t = console_wait_object*;      // null: no registration

// Control events, as a control handler receives them.
constexpr uint32_t ctrl_c_event = 0;
constexpr uint32_t ctrl_break_event = 1;
constexpr uint32_t ctrl_close_event = 2;
constexpr uint32_t ctrl_logoff_event = 5;
constexpr uint32_t ctrl_shutdown_event = 6;

// One input record. A Linux terminal only reports key presses: every record there is a key event
// with `key_down` set, one per key (a byte, a UTF-8 character or a whole escape sequence). A
// Windows console also gives key releases and records of other kinds (mouse, focus, size), each
// with the system's event type and only `event_type` set.
constexpr uint16_t key_event = 1;

struct console_input_record {
  uint16_t event_type;     // key_event
  bool key_down;
  uint16_t repeat_count;   // 1
  uint16_t virtual_key;    // the key's virtual-key code; 0 for a key without one
  uint32_t character;      // the Unicode character the key gives, 0 for none
  uint32_t control_state;  // the *_pressed flags below
};

constexpr uint32_t right_alt_pressed = 0x0001;
constexpr uint32_t left_alt_pressed = 0x0002;
constexpr uint32_t right_ctrl_pressed = 0x0004;
constexpr uint32_t left_ctrl_pressed = 0x0008;
constexpr uint32_t shift_pressed = 0x0010;

// The virtual-key codes the console compares.
constexpr uint16_t key_escape = 27;
constexpr uint16_t key_q = 81;

// Takes the console's signals for the whole process: blocks the handled signals in the calling
// thread and starts the thread that turns SIGINT, SIGQUIT, SIGHUP and SIGTERM into control events.
// Must run on the main thread before any other thread exists, so that every later thread inherits
// the mask. Runs once; later calls do nothing. A signal that arrives while no control handler
// takes it has its default effect, as in a process that does not handle it; one that was ignored
// when the process started stays ignored. Windows has no signals to take (its control events
// come on a thread of the system): there it sets the console's output to UTF-8, the log's
// encoding, and the standard streams to write bytes as they are.
void console_take_signals();

// The console window: on Linux, not null when standard input and standard output are a terminal.
console_window_t console_window();
// The standard input handle; null when standard input is closed.
console_input_t console_std_input();
// Whether `input` is a terminal's (on Windows a console's) keyboard, whatever standard output
// is: its keys can be read even with the output piped.
bool console_input_is_terminal(console_input_t input);

// Sets the window title. False (last error set) when there is no console (on Linux: when
// standard output is not a terminal).
bool console_set_title(const char* title);

// Gives the process a console of its own; false (last error set) when it has one already. On
// Linux a process cannot be given a terminal: always false, and nothing changes.
bool console_alloc();
// Gives the console back: the terminal gets its settings back.
bool console_free();

// Reopens the three standard streams on the process's terminal, or on the null device.
// False (last error set) when one of them cannot be reopened.
bool console_reopen_std_streams();
bool console_reopen_std_streams_null();

// Adds or removes a control handler. Handlers run on the layer's signal thread (a hang-up of the
// input also on its watch thread), newest first, until one returns non-zero. Removing takes away
// the newest registration of that handler; false (last error set) when there is none, or when
// the list is full on adding.
using console_ctrl_handler = int32_t (*)(uint32_t ctrl_type);
bool console_set_ctrl_handler(console_ctrl_handler handler, bool add);

// Reads up to `capacity` records; records beyond stay for the next read or the next flush.
// Only what is waiting is read: false (last error set) when there is nothing, or when the input
// has hung up. After an Esc byte it waits about 50 ms for the rest of an escape sequence.
bool console_read_input(console_input_t input, console_input_record* records, uint32_t capacity,
                        uint32_t* count);
// Discards every record and byte waiting on the input.
bool console_flush_input(console_input_t input);

// Runs `callback(context, false)` on a thread of the layer whenever `input` has records waiting,
// until the registration is cancelled. While a registration runs, the terminal is in keyboard
// mode (no line editing, no echo) whenever the process has it in the foreground; cancel every
// registration before console_restore_terminal. When the input hangs up
// (the terminal is closed), the registration runs the control handlers with ctrl_close_event and
// stops waiting.
using console_wait_callback = void (*)(void* context, bool timer_fired);
bool console_register_wait(console_wait_t* wait, console_input_t input,
                           console_wait_callback callback, void* context);
// Cancels the registration and waits until a callback that is running has returned. Must not be
// called from the callback itself.
bool console_unregister_wait(console_wait_t wait);

// Gives the terminal back the settings it had before keyboard mode (on Windows, the console its
// output code page). Safe to call at any time and more than once; on Linux also done by the
// layer when the process ends on a fatal signal.
void console_restore_terminal();

}  // namespace platform
