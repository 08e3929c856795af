// input/typing.h -- the typing commands: `text` (UTF-8 characters) and `key` (a named key
// with modifiers), turned into the desktop's typing calls.
#pragma once
#include <cstdint>

struct Q_MOUSE;

// Types the UTF-8 text [text, end): a line feed is Enter, a tab is Tab, other control
// characters are skipped. Invalid UTF-8 types nothing and is logged once per connection.
void type_record(Q_MOUSE* mouse, const char* text, const char* end);

// Presses and releases the key that the record's argument at `arg` names ("ctrl+shift+t"),
// reading no byte at or past `end`. Returns the argument's last byte (where the search for the
// record's end resumes). An unknown name presses nothing and is logged once per connection.
const char* key_record(Q_MOUSE* mouse, const char* arg, const char* end);

// Releases the keys a `key` command holds and forgets the connection's log notes. Reader
// thread, when a connection ends.
void release_held_keys(Q_MOUSE* mouse);
