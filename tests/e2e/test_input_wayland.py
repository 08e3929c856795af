"""Synthetic input end to end on Wayland: the real server on a throw-away headless sway, driven by
a WebSocket client, read back from recorder windows (tests/wayland/recorder.c) and sway's IPC;
and the choice of the desktop at start."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import Q_TEST_BIN, Server, check, free_port, masked_text_frame, recv_until, reset_close, \
    summary, ws_connect  # noqa: E402
import sway_harness  # noqa: E402
from sway_harness import Recorder, Sway, typed, wait_tiled, wait_until  # noqa: E402
from ack_client import Client, Pointer  # noqa: E402
from test_input_x11 import TerminalServer, Xvfb, config_home  # noqa: E402
from typing_rows import KEYS, PLAIN_KEY_ROWS, VOLUME_UP_ROW, check_dropped_chord, check_rows  # noqa: E402

Q_TEST_BIN = os.path.abspath(Q_TEST_BIN)
RECORDER = os.path.abspath(sway_harness.RECORDER)
sway_harness.RECORDER = RECORDER

WAYLAND_LINE = ":: desktop: wayland (wlroots virtual pointer)\n"
BUTTONS = {"L": "0x110", "R": "0x111", "M": "0x112", "X": "0x113"}
SHIFT, CTRL, ALT = 42, 29, 56  # evdev codes
MOD_SHIFT, MOD_CTRL, MOD_ALT = 0x1, 0x4, 0x8  # their bits in the default keymap
work = tempfile.mkdtemp(prefix="qv_wl_")


def start_server(sway, use_mickeys=1, env=None):
    port = free_port()
    e = dict(sway.env, Q_TEST_PORT=str(port), XDG_CONFIG_HOME=config_home(use_mickeys))
    e.update(env or {})
    server = Server(program=Q_TEST_BIN, env=e)
    assert server.wait_for(":: waiting for client connection...", 30), server.text
    return server, port


def recorder_copy(folder):
    """A copy of the recorder at work/FOLDER/recorder, for a profile row whose fragment FOLDER holds."""
    path = os.path.join(work, folder, "recorder")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(RECORDER, path)
    return path


def with_devices(rec):
    """The recorder has taken the seat's pointer and keyboard (they appear with the server's)."""
    return wait_until(lambda: rec.find("seat pointer") and rec.find("seat keyboard"), 20)


def motion(use_mickeys):
    mode = "use_mickeys %d" % use_mickeys
    sway = Sway()
    server = None
    try:
        rec = Recorder(sway)
        wait_tiled(rec)
        server, port = start_server(sway, use_mickeys)
        check(WAYLAND_LINE in server.text, mode + ": the start-up line names the Wayland desktop", server.text)
        check(with_devices(rec), mode + ": the seat offers the server's pointer and keyboard", rec.lines())
        check(rec.shows_at(960, 540), mode + ": the pointer starts at the primary output's centre",
              rec.lines()[-5:])
        c = Client(port)
        c.send("touchmove 5,-3")
        check(rec.shows_at(965, 537), mode + ": touchmove 5,-3 moves by (5, -3)", rec.lines()[-5:])
        p = Pointer(c, 965, 537)
        p.go(50, 537)
        check(rec.shows_at(50, 537), mode + ": a touchmove's amount is exact", rec.lines()[-5:])
        c.send("touchmove -151,0")
        check(rec.shows_at(1919, 537), mode + ": a move more than 100 px past the left edge lands on the right edge",
              rec.lines()[-5:])
        p.x = 1919
        p.go(1900, 10)
        c.send("touchmove 221,0")
        check(rec.shows_at(0, 10), mode + ": past the right edge lands on the left edge", rec.lines()[-5:])
        c.send("touchmove -50,0")
        c.send("touchmove 7,0")
        check(rec.shows_at(7, 10), mode + ": within the slack the pointer stays at the edge", rec.lines()[-5:])
        c.close()
        rec.stop()
    finally:
        if server:
            server.stop()
        sway.stop()


def two_outputs(use_mickeys):
    mode = "two outputs, use_mickeys %d" % use_mickeys
    # The primary output (the first) at x 1280, a 1280-pixel one added to its left while the server runs.
    sway = Sway(position=(1280, 0))
    server = None
    try:
        right = Recorder(sway, "q-right")
        wait_tiled(right)
        server, port = start_server(sway, use_mickeys)
        with_devices(right)
        sway.add_output((0, 0), "1280x1080")
        sway.msg("focus", "output", "HEADLESS-2")
        left = Recorder(sway, "q-left")
        wait_tiled(left, right)
        check(left.rect()[:3] == (0, 0, 1280) and right.rect()[:3] == (1280, 0, 1920),
              mode + ": one window on each output", (left.rect(), right.rect()))
        c = Client(port)
        c.send("touchmove 0,0")
        check(right.shows_at(2240, 540), mode + ": the pointer is at the primary output's centre", right.lines()[-3:])
        p = Pointer(c, 2240, 540)
        p.go(10, 540)
        check(left.shows_at(10, 540), mode + ": the new output to the left is reached", left.lines()[-3:])
        c.send("touchmove -111,0")
        check(right.shows_at(3199, 540), mode + ": past the layout's left edge to its right edge", right.lines()[-3:])
        p.x = 3199
        p.go(3190, 540)
        c.send("touchmove 111,0")
        check(left.shows_at(0, 540), mode + ": past the layout's right edge to its left edge", left.lines()[-3:])
        p.x = 0
        p.go(1290, 540)
        c.send("touchmove -50,0")
        check(left.shows_at(1240, 540), mode + ": coordinates count from the primary output's corner",
              left.lines()[-3:])
        c.close()
        left.stop()
        right.stop()
    finally:
        if server:
            server.stop()
        sway.stop()


def burst():
    """Far more requests than the server's connection to sway holds, sent faster than sway reads
    them. They happen on an output without windows: sway drops a client that does not read its
    events as fast as they come, and the recorder is such a client in a sanitizer build."""
    sway = Sway()
    try:
        sway.add_output((1920, 0))
        sway.msg("focus", "output", "HEADLESS-2")
        rec = Recorder(sway)
        wait_tiled(rec)
        for use_mickeys in (1, 0):
            mode = "burst, use_mickeys %d" % use_mickeys
            server, port = start_server(sway, use_mickeys)
            try:
                c = Client(port)
                c.send("touchmove 0,0")
                # 50 messages of 201 moves (the server takes messages of 4 KiB at most), each
                # moving by one pixel in all: a lost move would show in the sum.
                message = ", ".join(["touchmove 3,0, touchmove -3,0"] * 100 + ["touchmove 1,0"])
                for _ in range(50):
                    c.send(message, acknowledged=False)
                c.send("touchmove 1000,0", acknowledged=False)
                check(rec.shows_at(2010, 540, 120), mode + ": after 10,051 moves in a burst the pointer is where they "
                      "sum to", rec.lines()[-3:])
                c.close()
            finally:
                server.stop()
        rec.stop()
    finally:
        sway.stop()


def axis_lines(rec, count, timeout=10):
    """The recorder's next `count` key, modifier and axis lines (fewer when they do not come)."""
    return rec.new_lines(until=lambda got: len(got) >= count, timeout=timeout, kinds=("axis", "key", "mods"))


def quiet(rec, kinds=("axis", "key", "mods", "button")):
    """What more the recorder got once a round trip through the server has passed."""
    return rec.new_lines(kinds=kinds)


def wheel(value, source="wheel", mods=0):
    notches = value // 15
    return "axis vertical %d source %s discrete %d mods 0x%x" % (value, source, notches, mods)


def buttons_scroll_zoom_profiles_raise():
    sway = Sway()
    server = None
    try:
        plain = Recorder(sway, "q-plain", binary=recorder_copy("plain"))
        olly = Recorder(sway, "q-olly", binary=recorder_copy("OllyDbg"))
        shop = Recorder(sway, "q-shop", binary=recorder_copy("Adobe Photoshop"))
        plugin = Recorder(sway, "q-plugin", binary=recorder_copy("plugin-container"))
        wait_tiled(plain, olly, shop, plugin)
        server, port = start_server(sway)
        for r in (plain, olly, shop, plugin):
            with_devices(r)
        c = Client(port)
        centre = lambda r: (r.rect()[0] + r.rect()[2] // 2, r.rect()[1] + r.rect()[3] // 2)
        p = Pointer(c, 960, 540)
        check(sway.focused_pid() == plugin.pid, "the window mapped last has the focus", sway.focused_pid())

        # The first scroll raises the window under the pointer; buttons reach it.
        p.go(*centre(plain))
        check(plain.shows_at(p.x, p.y), "the pointer is over the plain window", plain.lines()[-3:])
        for r in (plain, olly, shop, plugin):
            r.new_lines()
        c.send("scroll 0,-120")
        got = plain.new_lines(until=lambda got: any(g.startswith("axis") for g in got), kinds=("axis", "focus"))
        check(got == ["focus in", wheel(15)], "the window under the pointer is raised before its first scroll, "
              "then scroll 0,-120 is one notch down", got)
        check(sway.focused_pid() == plain.pid, "sway's focus is on the raised window", sway.focused_pid())
        for letter in "LMRX":
            c.send("down %s, up %s" % (letter, letter))
        want = ["button %s %s" % (BUTTONS[b], s) for b in "LMRX" for s in ("down", "up")]
        got = plain.new_lines(until=lambda got: len(got) >= 8, kinds=("button",))
        check(got == want, "down and up of L, M, R and X reach the window as evdev buttons 0x110 0x112 0x111 0x113",
              got)
        for _ in range(39):
            c.send("scroll 0,-3")
        got = quiet(plain)
        check(got == [], "39 scroll 0,-3 turn no whole notch", got)
        c.send("scroll 0,-3")
        got = axis_lines(plain, 1)
        check(got == [wheel(15)], "the fortieth scroll 0,-3 completes one notch (remainder carried)", got)
        c.send("scroll 0,240")
        got = axis_lines(plain, 1)
        check(got == [wheel(-30)], "scroll 0,240 is two notches up in one axis event", got)
        c.send("scroll 120,0")
        got = plain.new_lines(until=lambda got: got, kinds=("axis",))
        check(got == ["axis horizontal 15 source wheel discrete 1 mods 0x0"],
              "default profile: scroll 120,0 is one notch to the right on the horizontal axis", got)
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
        got = axis_lines(olly, 1)
        check(got == [wheel(-15)], "ollydbg: the second scroll 0,10 reaches the threshold: one notch up", got)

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
        check(sway.focused_pid() == shop.pid, "photoshop was raised", sway.focused_pid())

        # A window that opens under the pointer is the next scroll's target: the shop window's
        # half of the output splits, the new window taking its right part, under the pointer.
        x, y, w, h = shop.rect()
        p.go(x + w - 20, y + h // 2)
        check(shop.shows_at(p.x, p.y), "the pointer is over the shop window's right edge", shop.lines()[-3:])
        sway.msg("[pid=%d] focus" % shop.pid)
        sway.msg("splith")
        late = Recorder(sway, "q-late", binary=recorder_copy("OllyDbg late"))
        wait_tiled(late, shop)
        check(wait_until(lambda: late.rect()[0] <= p.x < late.rect()[0] + late.rect()[2]),
              "the new window is under the pointer", (late.rect(), p.x))
        with_devices(late)
        late.new_lines()
        c.send("scroll 0,10")
        c.send("scroll 0,10")
        got = late.new_lines(until=lambda got: any(g.startswith("axis") for g in got), kinds=("axis",))
        check(got == [wheel(-15)], "the new window's profile applies from the next scroll (ollydbg: one notch "
              "after two scroll 0,10)", got)
        late.stop()
        wait_until(lambda: sway.window_of(late.pid) is None)

        # plugin-container's row raises nothing.
        p.go(*centre(plugin))
        check(plugin.shows_at(p.x, p.y), "the pointer is over the plugin-container window", plugin.lines()[-3:])
        plugin.new_lines()
        c.send("scroll 0,-120")
        got = plugin.new_lines(until=lambda got: got, kinds=("axis", "focus"))
        check(got == [wheel(15)], "plugin-container: the scroll reaches it without raising it", got)
        check(sway.focused_pid() == shop.pid, "plugin-container: the focus stays where it was", sway.focused_pid())
        c.close()
        for r in (plain, olly, shop, plugin):
            r.stop()
    finally:
        if server:
            server.stop()
        sway.stop()


def held(rec):
    """The buttons and keys the recorder saw pressed and not released."""
    return rec.pressed("button", "key")


def released_at_disconnect_and_exit():
    sway = Sway()
    try:
        rec = Recorder(sway)
        # The terminal server takes its environment from the test's, and an X display (one that
        # is not there: the Wayland session decides).
        session = ("XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "SWAYSOCK")
        saved = {k: os.environ.get(k) for k in session}
        os.environ.update({k: sway.env[k] for k in session})
        try:
            server = TerminalServer(type("display", (), {"display": ":0"}))
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        with_devices(rec)
        c = Client(server.port)
        c.send("down L")
        check(wait_until(lambda: held(rec) == {"button 0x110"}), "down L holds the left button", held(rec))
        c.close()
        check(wait_until(lambda: not held(rec)), "its close releases it", held(rec))
        other = Client(server.port)
        other.send("down R")
        dropped = ws_connect(server.port)
        dropped.sendall(masked_text_frame("down L"))
        recv_until(dropped, b"OK\r\n", 20)
        check(wait_until(lambda: held(rec) == {"button 0x110", "button 0x111"}), "two clients hold L and R",
              held(rec))
        reset_close(dropped)
        check(wait_until(lambda: held(rec) == {"button 0x111"}), "a client dropped mid-drag (a reset) releases its "
              "button; the other's stays held", held(rec))
        other.close()
        check(wait_until(lambda: not held(rec)), "the other client's close releases R", held(rec))

        c = Client(server.port)
        sent = [0]

        # At a phone's pace, one batch after another's acknowledgement: sway drops a window that
        # does not read its events as fast as they come, which a flood does on a busy machine.
        def zooms():
            try:
                while sent[0] < 100000:
                    c.send("zoom 120, down M")
                    sent[0] += 1
                    time.sleep(0.002)
            except Exception:
                pass
        t = threading.Thread(target=zooms, daemon=True)
        t.start()
        wait_until(lambda: sent[0] > 200, 10)
        code = server.stop()
        t.join(10)
        c.close()
        check(code == 0 and sent[0] > 200, "the server stops by SIGTERM during a stream of zooms and presses",
              (code, sent[0]))
        check(rec.proc.poll() is None, "the window kept up with the stream (sway did not drop it)")
        check(wait_until(lambda: rec.find("seat -pointer")), "its devices leave the seat when it ends", rec.lines()[-3:])
        check(not held(rec), "nothing is left pressed after the server stopped", held(rec))
        rec.stop()
    finally:
        sway.stop()


# Typing rows: a command, then the recorder's key, sym and mods lines it gives, a character's key
# (a spare key the keymap maps for it) written as C.
TYPING_ROWS = [
    ("key ctrl+shift+t", ["key 29 down mods 0x0", "sym Control_L -", "mods 0x4", "key 42 down mods 0x4",
                          "sym Shift_L -", "mods 0x5", "key C down mods 0x5", "sym t 14", "key C up mods 0x5",
                          "key 42 up mods 0x5", "mods 0x4", "key 29 up mods 0x4", "mods 0x0"]),
    *PLAIN_KEY_ROWS,
    VOLUME_UP_ROW,
    ("key alt+z", ["key 56 down mods 0x0", "sym Alt_L -", "mods 0x8", "key C down mods 0x8", "sym z 7a",
                   "key C up mods 0x8", "key 56 up mods 0x8", "mods 0x0"]),
]
NAMED_CODES = {"1", "28", "29", "42", "56", "63", "105", "115"}


def character_keys(lines):
    """`lines` with each key code that no named key has written as C."""
    def one(line):
        w = line.split(" ")
        if w[0] == "key" and w[1] not in NAMED_CODES:
            w[1] = "C"
        return " ".join(w)
    return [one(line) for line in lines]


def typing():
    sway = Sway()
    server = None
    try:
        rec = Recorder(sway)
        wait_tiled(rec)
        server, port = start_server(sway)
        check(with_devices(rec), "typing: the seat offers the server's keyboard", rec.lines())
        c = Client(port)
        rec.new_lines()
        text = "Hello, Свят! ✓"
        c.send("text " + text)
        got = rec.new_lines(until=lambda got: typed(got) == text, kinds=KEYS)
        check(typed(got) == text, "text %s types exactly that (the keymap maps what it lacks)" % text, got)
        check(not [line for line in got if line.startswith("mods")] and not held(rec),
              "the text holds no modifier and leaves no key pressed", got)
        check_rows(c, rec, TYPING_ROWS, shown=character_keys)
        c.send("text ab")
        got = rec.new_lines(until=lambda got: typed(got) == "ab", kinds=KEYS)
        check(typed(got) == "ab", "a text after the keys types as it stands", got)
        many = "".join(chr(0x4e00 + i) for i in range(60)) + "日本"
        c.send("text " + many)
        got = rec.new_lines(until=lambda got: typed(got) == many, kinds=KEYS)
        check(typed(got) == many, "a text of more characters than one keymap holds types them all, in order",
              typed(got))
        check_dropped_chord(rec, server, port, kinds=("button", "key"))
        c.close()
        rec.stop()
    finally:
        if server:
            server.stop()
        sway.stop()


def compositor_gone():
    """Sway ends under the running server: it goes on acknowledging, without synthetic input."""
    sway = Sway()
    server = None
    try:
        rec = Recorder(sway)
        server, port = start_server(sway)
        with_devices(rec)
        c = Client(port)
        c.send("touchmove 5,5, down L")
        check(wait_until(lambda: held(rec) == {"button 0x110"}), "the left button is held", held(rec))
        rec.stop()
        sway.stop()
        for _ in range(3):
            c.send("touchmove 5,5, scroll 0,-120, zoom 120, scroll 40,0, up L, down R")
        check(server.proc.poll() is None, "the server still runs and acknowledges every batch after sway ended",
              server.text[-800:])
        c.close()
    finally:
        if server:
            server.stop()
        sway.stop()


def choice():
    """Which desktop drives the input, by the session's variables and $Q_VELLORO_DESKTOP."""
    x = Xvfb()
    sway = Sway()
    try:
        empty = tempfile.mkdtemp(prefix="qv_nowl_")
        no_ipc = {"SWAYSOCK": ""}
        cases = [
            # (what it shows, extra environment, the line expected)
            ("with WAYLAND_DISPLAY and DISPLAY both set, Wayland is chosen", {"DISPLAY": x.display}, WAYLAND_LINE),
            ("$Q_VELLORO_DESKTOP=x11 forces X11 in a Wayland session",
             {"DISPLAY": x.display, "Q_VELLORO_DESKTOP": "x11"}, ":: desktop: x11 (XTest)\n"),
            ("$Q_VELLORO_DESKTOP=wlroots forces the wlroots backend", {"Q_VELLORO_DESKTOP": "wlroots"}, WAYLAND_LINE),
            ("an unknown name in $Q_VELLORO_DESKTOP turns synthetic input off and says so",
             {"DISPLAY": x.display, "Q_VELLORO_DESKTOP": "nonesuch"},
             "!! synthetic input is off: $Q_VELLORO_DESKTOP names no desktop (\"nonesuch\")\n"),
            # (Reasons of later Wayland backends may follow the wlroots one on the same line.)
            ("a Wayland display that is not there: off, with the reason, and no fall-back to X11",
             {"DISPLAY": x.display, "XDG_RUNTIME_DIR": empty, "WAYLAND_DISPLAY": "wayland-0"},
             # Then the GNOME backend's reason: this session's bus has no mutter.
             "!! synthetic input is off: wlroots: cannot connect to the Wayland display \"wayland-0\"; mutter: "),
            ("without sway's IPC the start-up line says that the default profile applies", no_ipc,
             ":: desktop: wayland (wlroots virtual pointer; no window IPC: the default profile applies)\n"),
        ]
        weston = Weston() if shutil.which("weston") else None
        if weston:
            cases.append(("a compositor without wlroots' protocols (weston): off, and which protocol it lacks",
                          weston.env, "!! synthetic input is off: wlroots: the compositor offers no "
                          "zwlr_virtual_pointer_manager_v1"))
        for what, env, line in cases:
            server, port = start_server(sway, env=env)
            try:
                check(server.wait_for(line, 10) and server.text.count(":: desktop:") +
                      server.text.count("synthetic input is off") == 1, what, server.text[-600:])
            finally:
                server.stop()

        # Without the IPC the input still arrives; every window gets the default profile.
        rec = Recorder(sway, "q-olly", binary=recorder_copy("OllyDbg"))
        server, port = start_server(sway, env=no_ipc)
        try:
            with_devices(rec)
            c = Client(port)
            c.send("scroll 0,10")
            c.send("scroll 0,-120")
            got = rec.new_lines(until=lambda got: got, kinds=("axis",))
            check(got == [wheel(15)], "without the IPC an OllyDbg window scrolls by the default profile", got)
            c.close()
        finally:
            server.stop()
            rec.stop()
    finally:
        if weston:
            weston.stop()
        sway.stop()
        x.stop()


class Weston:
    """A headless weston (no wlroots protocols), as the unprivileged user in its own runtime folder."""

    def __init__(self):
        self.runtime = tempfile.mkdtemp(prefix="qv_weston_")
        os.chown(self.runtime, sway_harness.UNPRIVILEGED, sway_harness.UNPRIVILEGED)
        os.chmod(self.runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(XDG_RUNTIME_DIR=self.runtime, HOME=self.runtime)
        self.proc = subprocess.Popen(["setpriv", "--reuid=%d" % sway_harness.UNPRIVILEGED,
                                      "--regid=%d" % sway_harness.UNPRIVILEGED, "--clear-groups", "weston",
                                      "--backend=headless-backend.so", "--socket=wayland-q", "--idle-time=0"],
                                     env=env, cwd=self.runtime, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        socket_path = os.path.join(self.runtime, "wayland-q")
        assert wait_until(lambda: os.path.exists(socket_path), 30), "weston did not start"
        self.env = {"XDG_RUNTIME_DIR": self.runtime, "WAYLAND_DISPLAY": "wayland-q", "SWAYSOCK": ""}

    def stop(self):
        # Weston and the helper clients it launched are in the group the start made.
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


def main():
    if not os.path.exists(Q_TEST_BIN) or not os.path.exists(RECORDER):
        print("skip: no server program or recorder")
        return 0
    if not sway_harness.sway_available():
        print("skip: sway, swaymsg, setpriv or dbus-run-session missing")
        return 0
    scenarios = {
        "motion_absolute": lambda: motion(1),
        "motion_direct": lambda: motion(0),
        "burst": burst,
        "outputs_absolute": lambda: two_outputs(1),
        "outputs_direct": lambda: two_outputs(0),
        "buttons": buttons_scroll_zoom_profiles_raise,
        "release": released_at_disconnect_and_exit,
        "typing": typing,
        "compositor_gone": compositor_gone,
        "choice": choice,
    }
    chosen = sys.argv[1:] or list(scenarios)
    try:
        for name in chosen:
            try:
                scenarios[name]()
            except Exception:
                check(False, name + ": scenario ran to its end", traceback.format_exc())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
