"""What the Wayland desktops' typing tests share: the recorder lines of keys, the rows every
desktop types alike, and the checks of a row table and of a client dropped after its chord."""
from server_harness import check, masked_text_frame, recv_until, reset_close, ws_connect
from sway_harness import typed, wait_until

# The recorder's lines of the keyboard.
KEYS = ("key", "sym", "mods")

# Keys without a character: the same evdev codes and keysyms on every desktop.
PLAIN_KEY_ROWS = [
    ("key enter", ["key 28 down mods 0x0", "sym Return 0d", "key 28 up mods 0x0"]),
    ("key escape", ["key 1 down mods 0x0", "sym Escape 1b", "key 1 up mods 0x0"]),
    ("key left", ["key 105 down mods 0x0", "sym Left -", "key 105 up mods 0x0"]),
    ("key f5", ["key 63 down mods 0x0", "sym F5 -", "key 63 up mods 0x0"]),
]
# A chord on a desktop that types with its own US layout (KWin, mutter): the letter's own key.
US_CHORD_ROW = ("key ctrl+shift+t", ["key 29 down mods 0x0", "sym Control_L -", "mods 0x4", "key 42 down mods 0x4",
                                     "sym Shift_L -", "mods 0x5", "key 20 down mods 0x5", "sym T 14", "key 20 up mods 0x5",
                                     "key 42 up mods 0x5", "mods 0x4", "key 29 up mods 0x4", "mods 0x0"])
VOLUME_UP_ROW = ("key volumeup", ["key 115 down mods 0x0", "sym XF86AudioRaiseVolume -", "key 115 up mods 0x0"])


def check_us_text(c, rec, lacks_label):
    """A text of what a US layout types comes out exactly; of one with characters it lacks, only
    the others (`lacks_label` names the row)."""
    text = "Hello, World! ~1"
    c.send("text " + text)
    got = rec.new_lines(until=lambda got: typed(got) == text, kinds=KEYS)
    check(typed(got) == text, "text %s types exactly that, Shift where the layout needs it" % text, got)
    c.send("text Свят ✓ ab")
    got = rec.new_lines(until=lambda got: typed(got) == "  ab", kinds=KEYS)
    check(typed(got) == "  ab", lacks_label, got)


def check_rows(c, rec, rows, shown=lambda got: got):
    """Each row's command gives exactly its lines, in order (`shown` rewrites what came first)."""
    for command, expected in rows:
        c.send(command)
        got = rec.new_lines(until=lambda got: len(got) >= len(expected), kinds=KEYS)
        check(shown(got) == expected, command + " gives its keys and keysyms in order", got)


def check_dropped_chord(rec, server, port, kinds=("key",)):
    """A client that drops right after its chord: the chord arrives whole and nothing stays held."""
    chords = len(rec.find("sym Super_L"))
    dropped = ws_connect(port)
    dropped.sendall(masked_text_frame("key ctrl+alt+super+shift+f5"))
    recv_until(dropped, b"OK\r\n", 20)
    reset_close(dropped)
    check(wait_until(lambda: server.text.count(".fin") >= 1, 20), "the dropped connection ended")
    check(wait_until(lambda: len(rec.find("sym Super_L")) > chords and rec.lines()[-1] == "mods 0x0"
                     and not rec.pressed(*kinds)),
          "a client dropped after its chord leaves no key or modifier pressed", rec.lines()[-12:])
