"""Synthetic input end to end on KDE Plasma's compositor: the real server on a virtual KWin (its
fake input, and its scripting over the session bus for the windows), driven by a WebSocket client
and read back from recorder windows (tests/wayland/recorder.c): motion and the wrap over two
outputs, buttons, the wheel with the default profile and two profiled applications, zoom, the
raise, the choice of backend at start, nothing held after a drop or a stop, and what the server
says without its desktop entry."""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from kwin_harness import AS_UNPRIVILEGED, UNPRIVILEGED as AS_UNPRIVILEGED_ID, KWin, kwin_available, wait_until  # noqa: E402
from server_harness import Q_TEST_BIN, check, input_off_line, summary  # noqa: E402
import sway_harness  # noqa: E402
from sway_harness import Recorder  # noqa: E402
from ack_client import Client, Pointer  # noqa: E402
from drop_checks import check_drop_and_stop  # noqa: E402
from typing_rows import PLAIN_KEY_ROWS, US_CHORD_ROW, check_dropped_chord, check_rows, check_us_text  # noqa: E402

Q_TEST_BIN = os.path.realpath(Q_TEST_BIN)
RECORDER = os.path.abspath(sway_harness.RECORDER)
SIZE = (1280, 800)
CENTRE = (SIZE[0] // 2, SIZE[1] // 2)
DESKTOP_LINE = ":: desktop: wayland (KWin fake input)\n"
BUTTONS = {"L": "0x110", "R": "0x111", "M": "0x112", "X": "0x113"}
SHIFT, CTRL, ALT = 42, 29, 56  # evdev codes
MOD_CTRL, MOD_ALT = 0x4, 0x8  # their bits in KWin's keymap
work = tempfile.mkdtemp(prefix="qv_kw_")
os.chmod(work, 0o755)


def recorder(kwin, app_id, folder="plain", rect=(0, 0) + SIZE):
    """A recorder window at `rect` of the layout, run from a copy of the recorder at
    work/FOLDER/recorder, whose path a profile's row may match. It runs as the session's user, as
    the server does: the server reads the path of a window's program from /proc, which it may do
    for its own user's processes only."""
    folder = os.path.join(work, folder)
    binary = os.path.join(folder, "recorder")
    start = os.path.join(folder, "start")
    if not os.path.exists(binary):
        os.makedirs(folder, exist_ok=True)
        shutil.copy(RECORDER, binary)
        # Gives the recorder its log (made by the test), then becomes it: the window's process is
        # the one the test started.
        with open(start, "w") as f:
            f.write('#!/bin/sh\nchown %d "$1"\nexec %s "%s" "$@"\n' % (AS_UNPRIVILEGED_ID, " ".join(AS_UNPRIVILEGED),
                                                                      binary))
        os.chmod(start, 0o755)
    r = Recorder(kwin, app_id=app_id, binary=start, size=rect[2:])
    assert kwin.place(r.pid, *rect), "the window was not placed: %s" % kwin.windows()
    return r


def wheel(value, axis="vertical", mods=0):
    """An axis line as KWin's fake input makes it: no source, no notches."""
    return "axis %s %d source - discrete 0 mods 0x%x" % (axis, value, mods)


def axis_lines(rec, count, timeout=10):
    return rec.new_lines(until=lambda got: len(got) >= count, timeout=timeout, kinds=("axis", "key", "mods"))


def choice_and_motion():
    k = KWin(size=SIZE, outputs=2, entry_for=Q_TEST_BIN)
    left = right = server = None
    try:
        left = recorder(k, "q-left")
        right = recorder(k, "q-right", rect=(SIZE[0], 0) + SIZE)
        # A Wayland session with DISPLAY set too (Xwayland's): KWin's backend is chosen.
        server, port = k.start_server({"DISPLAY": ":99"})
        check(DESKTOP_LINE in server.text and "synthetic input is off" not in server.text,
              "KWin with the desktop entry: the start-up line names KWin's fake input", server.text[-1500:])
        check(wait_until(lambda: left.find("seat pointer")), "the seat has a pointer once the server is there",
              left.lines())
        check(left.shows_at(*CENTRE), "the pointer starts at the primary output's centre", left.lines()[-5:])
        c = Client(port)
        p = Pointer(c, *CENTRE)
        # Each row: the move, where the pointer is then.
        table = [((5, -3), (645, 397)), ((-5, 3), (640, 400)), ((1, 1), (641, 401)), ((120, -77), (761, 324)),
                 ((-761, 0), (0, 324))]
        for (dx, dy), want in table:
            c.send("touchmove %d,%d" % (dx, dy))
            check(left.shows_at(*want), "touchmove %d,%d: the pointer at %s" % (dx, dy, want), left.lines()[-3:])
        c.send("touchmove -50,0")
        c.send("touchmove 7,0")
        check(left.shows_at(7, 324), "within the slack at the left edge the pointer stays there", left.lines()[-3:])
        c.send("touchmove -160,0")
        check(right.shows_at(2 * SIZE[0] - 1, 324), "more than 100 px past the layout's left edge: its right "
              "edge, on the second output", right.lines()[-3:])
        c.send("touchmove 150,0")
        check(left.shows_at(0, 324), "past the layout's right edge: its left edge", left.lines()[-3:])
        p.x, p.y = 0, 324
        p.go(SIZE[0] + 100, 700)
        check(right.shows_at(SIZE[0] + 100, 700), "a move onto the second output is exact", right.lines()[-3:])
        check(k.script("report([workspace.cursorPos.x, workspace.cursorPos.y]);") == [SIZE[0] + 100, 700],
              "KWin's own pointer is where the server keeps it", p.x)
        c.close()
        server.stop()
        # Forced by name: the same backend.
        server, port = k.start_server({"Q_VELLORO_DESKTOP": "kwin"})
        check(DESKTOP_LINE in server.text, "Q_VELLORO_DESKTOP=kwin chooses it", server.text[-1500:])
        check(left.shows_at(*CENTRE), "the forced backend's pointer starts at the centre too", left.lines()[-3:])
    finally:
        if server:
            server.stop()
        for r in (left, right):
            if r:
                r.stop()
        k.stop()


def buttons_wheel_zoom_profiles_raise():
    k = KWin(size=SIZE, entry_for=Q_TEST_BIN)
    windows = []
    server = None
    try:
        half = (SIZE[0] // 2, SIZE[1] // 2)
        plain = recorder(k, "q-plain", "plain", (0, 0) + half)
        olly = recorder(k, "q-olly", "OllyDbg", (half[0], 0) + half)
        shop = recorder(k, "q-shop", "Adobe Photoshop", (0, half[1]) + half)
        plugin = recorder(k, "q-plugin", "plugin-container", half + half)
        windows += [plain, olly, shop, plugin]
        server, port = k.start_server()
        c = Client(port)
        centre = lambda r: (r.rect()[0] + r.rect()[2] // 2, r.rect()[1] + r.rect()[3] // 2)
        p = Pointer(c, *CENTRE)
        check(k.focused_pid() == plugin.pid, "the window mapped last is active", k.focused_pid())

        p.go(*centre(plain))
        check(plain.shows_at(p.x, p.y), "the pointer is over the plain window", plain.lines()[-3:])
        for r in windows:
            r.new_lines()
        c.send("scroll 0,-120")
        got = plain.new_lines(until=lambda got: any(g.startswith("axis") for g in got), kinds=("axis", "focus"))
        check(got == ["focus in", wheel(15)], "the window under the pointer is raised before its first scroll, "
              "then scroll 0,-120 is one notch down", got)
        check(k.focused_pid() == plain.pid, "KWin's active window is the raised one", k.focused_pid())
        for letter in "LMRX":
            c.send("down %s, up %s" % (letter, letter))
        want = ["button %s %s" % (BUTTONS[b], s) for b in "LMRX" for s in ("down", "up")]
        got = plain.new_lines(until=lambda got: len(got) >= 8, kinds=("button",))
        check(got == want, "down and up of L, M, R and X reach the window as evdev buttons 0x110 0x112 0x111 0x113",
              got)
        for _ in range(39):
            c.send("scroll 0,-3")
        c.send("touchmove 1,0")  # a marker: everything before it has been handled
        p.x += 1
        got = plain.new_lines(until=lambda got: any(g.startswith("motion") for g in got))
        check(not [g for g in got if g.startswith("axis")], "39 scroll 0,-3 turn no whole notch", got)
        c.send("scroll 0,-3")
        check(axis_lines(plain, 1) == [wheel(15)], "the fortieth scroll 0,-3 completes one notch (remainder carried)",
              plain.lines()[-3:])
        c.send("scroll 0,240")
        check(axis_lines(plain, 1) == [wheel(-30)], "scroll 0,240 is two notches up in one axis event",
              plain.lines()[-3:])
        c.send("scroll 120,0")
        check(axis_lines(plain, 1) == [wheel(15, "horizontal")],
              "default profile: scroll 120,0 is one notch to the right on the horizontal axis", plain.lines()[-3:])
        c.send("zoom 120")
        got = axis_lines(plain, 5)
        check(got == ["key %d down mods 0x0" % CTRL, "mods 0x%x" % MOD_CTRL, wheel(-15, mods=MOD_CTRL),
                      "key %d up mods 0x%x" % (CTRL, MOD_CTRL), "mods 0x0"],
              "default profile: zoom 120 is Ctrl down, one notch up, Ctrl up", got)

        # OllyDbg's row: a threshold of 120 after a multiplier of 512/64.
        p.go(*centre(olly))
        c.send("scroll 0,10")
        got = olly.new_lines(until=lambda got: "focus in" in got, kinds=("axis", "focus"))
        check(got == ["focus in"], "ollydbg: raised on its first scroll, which turns nothing (below the threshold)",
              got)
        c.send("scroll 0,10")
        check(axis_lines(olly, 1) == [wheel(-15)], "ollydbg: the second scroll 0,10 reaches the threshold: one "
              "notch up", olly.lines()[-3:])

        # Photoshop's row: horizontal through Ctrl, zoom through Alt.
        p.go(*centre(shop))
        c.send("scroll 40,0")
        got = axis_lines(shop, 5)
        check(got == ["key %d down mods 0x0" % CTRL, "mods 0x%x" % MOD_CTRL, wheel(15, mods=MOD_CTRL),
                      "key %d up mods 0x%x" % (CTRL, MOD_CTRL), "mods 0x0"],
              "photoshop: scroll 40,0 is the vertical wheel with Ctrl held (multiplier 256/64)", got)
        c.send("zoom -120")
        got = axis_lines(shop, 5)
        check(got == ["key %d down mods 0x0" % ALT, "mods 0x%x" % MOD_ALT, wheel(15, mods=MOD_ALT),
                      "key %d up mods 0x%x" % (ALT, MOD_ALT), "mods 0x0"],
              "photoshop: zoom -120 is Alt down, one notch down, Alt up", got)
        check(k.focused_pid() == shop.pid, "photoshop was raised", k.focused_pid())

        # A window that opens under the pointer is the next scroll's target (the list is asked
        # for again at most 0.1 s later; a window takes longer than that to open).
        late = recorder(k, "q-late", "OllyDbg late", (p.x - 50, p.y - 50, 200, 150))
        windows.append(late)
        late.new_lines()
        c.send("scroll 0,10")
        c.send("scroll 0,10")
        got = late.new_lines(until=lambda got: any(g.startswith("axis") for g in got), kinds=("axis",))
        check(got == [wheel(-15)], "the new window's profile applies from the next scroll (ollydbg: one notch "
              "after two scroll 0,10)", got)
        late.stop()
        windows.remove(late)
        wait_until(lambda: k.window_of(late.pid) is None)

        # plugin-container's row raises nothing.
        p.go(*centre(plugin))
        check(plugin.shows_at(p.x, p.y), "the pointer is over the plugin-container window", plugin.lines()[-3:])
        plugin.new_lines()
        c.send("scroll 0,-120")
        got = plugin.new_lines(until=lambda got: got, kinds=("axis", "focus"))
        check(got == [wheel(15)], "plugin-container: the scroll reaches it without raising it", got)
        check(k.focused_pid() == shop.pid, "plugin-container: the active window stays what it was", k.focused_pid())
        c.close()
    finally:
        if server:
            server.stop()
        for r in windows:
            r.stop()
        k.stop()


def nothing_held_after_drop_and_stop():
    k = KWin(size=SIZE, entry_for=Q_TEST_BIN)
    rec = server = None
    try:
        rec = recorder(k, "q-held")
        server, port = k.start_server()
        c = Client(port)
        check(rec.shows_at(*CENTRE), "the pointer starts at the centre", rec.lines()[-3:])
        check_drop_and_stop(c, rec, server, port, "its stop ends the fake input, and the seat's pointer with it")
    finally:
        if server:
            server.stop()
        if rec:
            rec.stop()
        k.stop()


# Typing rows: a command, then the recorder's key, sym and mods lines it gives (KWin reads the
# evdev codes with its US layout and derives the modifiers).
TYPING_ROWS = [
    US_CHORD_ROW,
    *PLAIN_KEY_ROWS,
    ("key +", ["key 42 down mods 0x0", "sym Shift_L -", "mods 0x1", "key 13 down mods 0x1", "sym plus 2b",
               "key 13 up mods 0x1", "key 42 up mods 0x1", "mods 0x0"]),
]


def typing():
    k = KWin(size=SIZE, entry_for=Q_TEST_BIN)
    rec = server = None
    try:
        rec = recorder(k, "q-typing")
        server, port = k.start_server()
        c = Client(port)
        check(rec.shows_at(*CENTRE), "the pointer starts at the centre", rec.lines()[-3:])
        rec.new_lines()
        # What a US layout types; the rest has no key there and is skipped.
        check_us_text(c, rec, "characters a US layout lacks are skipped, the others typed")
        check_rows(c, rec, TYPING_ROWS)
        check_dropped_chord(rec, server, port)
        c.close()
    finally:
        if server:
            server.stop()
        if rec:
            rec.stop()
        k.stop()


def without_the_entry():
    # No desktop entry names the server: KWin hides its fake input, and the line says what to do.
    k = KWin(size=SIZE)
    rec = server = None
    try:
        rec = recorder(k, "q-none")
        server, port = k.start_server()
        line = input_off_line(server.text)
        check("kwin: KWin offers no org_kde_kwin_fake_input to this program (it needs the desktop entry, see the "
              "README)" in line, "without the desktop entry: input is off, and the line says why", server.text[-1500:])
        c = Client(port)
        c.send("touchmove 5,5, down L, up L, scroll 0,-120")
        c.close()
        check(server.proc.poll() is None, "the server still serves", server.text[-500:])
        check(not rec.find("button"), "and nothing reaches the window", rec.lines())
    finally:
        if server:
            server.stop()
        if rec:
            rec.stop()
        k.stop()


def without_the_bus():
    # No session bus for the server: the input works, KWin's windows are unknown, and every window
    # gets the default profile (the start-up line says so).
    k = KWin(size=SIZE, entry_for=Q_TEST_BIN)
    rec = server = None
    try:
        rec = recorder(k, "q-olly", "OllyDbg")
        server, port = k.start_server({"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(k.runtime, "none")})
        check(":: desktop: wayland (KWin fake input; no window list: the default profile applies)\n" in server.text,
              "no session bus: the start-up line says the default profile applies", server.text[-1500:])
        c = Client(port)
        check(rec.shows_at(*CENTRE), "the pointer starts at the centre", rec.lines()[-3:])
        rec.new_lines()
        c.send("scroll 0,10")
        c.send("scroll 0,-120")
        got = rec.new_lines(until=lambda got: got, kinds=("axis", "focus"))
        check(got == [wheel(15)], "an OllyDbg window scrolls by the default profile, and nothing is raised", got)
        c.close()
    finally:
        if server:
            server.stop()
        if rec:
            rec.stop()
        k.stop()


def kwin_gone():
    # KWin ends under the running server: its commands are still answered, into nothing.
    k = KWin(size=SIZE, entry_for=Q_TEST_BIN)
    server = None
    try:
        rec = recorder(k, "q-gone")
        server, port = k.start_server()
        c = Client(port)
        c.send("down L, touchmove 5,5")
        rec.stop()
        k.stop()
        for _ in range(50):
            c.send("touchmove 5,5, up L, down L, scroll 0,-120, zoom 120")
        c.close()
        check(server.proc.poll() is None, "KWin gone: the server answers every command and goes on",
              server.text[-800:])
    finally:
        if server:
            check(server.stop() is not None, "KWin gone: the server still stops")
        k.stop()


CASES = {
    "choice_and_motion": choice_and_motion,
    "buttons": buttons_wheel_zoom_profiles_raise,
    "held": nothing_held_after_drop_and_stop,
    "no_entry": without_the_entry,
    "no_bus": without_the_bus,
    "gone": kwin_gone,
    "typing": typing,
}


def main():
    if not kwin_available() or not os.path.exists(RECORDER) or not os.path.exists(Q_TEST_BIN):
        print("SKIP: kwin_wayland, setpriv, dbus or the recorder is missing")
        return 77
    try:
        for name in sys.argv[1:] or list(CASES):
            print("== " + name, flush=True)
            CASES[name]()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
