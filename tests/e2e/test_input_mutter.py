"""Synthetic input end to end on GNOME's compositor: the real server on a headless mutter (its
RemoteDesktop session over the session bus), driven by a WebSocket client and read back from the
recorder window (tests/wayland/recorder.c): motion and the wrap over two monitors, buttons, the
wheel, zoom, what a window's profile does where mutter names no window, the choice of backend at
start, and nothing held after a drop or a stop."""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from ack_client import Client  # noqa: E402
from mutter_harness import Mutter, mutter_available, wait_until  # noqa: E402
from server_harness import Q_TEST_BIN, Server, check, free_port, input_off_line, summary  # noqa: E402
from sway_harness import RECORDER, Recorder  # noqa: E402
from drop_checks import check_drop_and_stop  # noqa: E402
from typing_rows import PLAIN_KEY_ROWS, US_CHORD_ROW, VOLUME_UP_ROW, check_dropped_chord, check_rows, check_us_text  # noqa: E402

Q_TEST_BIN = os.path.abspath(Q_TEST_BIN)
RECORDER_BIN = os.path.abspath(RECORDER)
PRIMARY = (1280, 800)
SECOND = (1024, 768)  # to the right of the primary
CENTRE = (PRIMARY[0] // 2, PRIMARY[1] // 2)
DESKTOP_LINE = ":: desktop: wayland (GNOME remote desktop"
CTRL_MASK = 0x4


def recorder(mutter, binary=None, app_id="q-recorder"):
    """A recorder window as large as the primary monitor: mutter puts it at (0, 0), so its
    surface coordinates are the layout's."""
    return Recorder(mutter, app_id=app_id, binary=binary, size=PRIMARY)


def positions(lines):
    out = []
    for line in lines:
        word = line.split(" ")
        if word[0] in ("enter", "motion"):
            out.append((float(word[1]), float(word[2])))
    return out


def settle(c, rec):
    """Waits until motion reaches the window unchanged: while mutter's map animation scales a new
    window, its surface coordinates are not the layout's. Leaves the pointer at the centre."""
    def exact():
        c.send("touchmove 50,0")
        c.send("touchmove -50,0")
        got = positions(rec.new_lines(until=lambda lines: len(positions(lines)) >= 2, timeout=5))
        return len(got) >= 2 and got[-2:] == [(CENTRE[0] + 50, CENTRE[1]), CENTRE]
    return wait_until(exact, 30)


def choice_and_motion():
    m = Mutter(monitors=("%dx%d" % PRIMARY, "%dx%d" % SECOND))
    rec = server = None
    try:
        rec = recorder(m)
        # A Wayland session with DISPLAY set too (Xwayland's): the Wayland backend is chosen.
        server, port = m.start_server({"DISPLAY": ":99"})
        check(DESKTOP_LINE in server.text and "synthetic input is off" not in server.text,
              "mutter on the session bus: the start-up line names the GNOME backend", server.text[-1500:])
        c = Client(port)
        check(settle(c, rec), "the pointer starts at the primary's centre and moves there exactly", rec.lines()[-6:])
        c.close()
        server.stop()
        # Forced by name, without WAYLAND_DISPLAY: the same backend.
        server, port = m.start_server({"WAYLAND_DISPLAY": "", "Q_VELLORO_DESKTOP": "mutter"})
        check(DESKTOP_LINE in server.text, "Q_VELLORO_DESKTOP=mutter chooses it outside a Wayland session too",
              server.text[-1500:])
        c = Client(port)
        check(settle(c, rec), "the forced backend's pointer starts at the centre too", rec.lines()[-6:])
        # Each row: the command, where the pointer is then on the recorder (the layout).
        table = [
            ("touchmove 5,-3", (645, 397)),
            ("touchmove -5,3", (640, 400)),
            ("touchmove 1,1", (641, 401)),
            ("touchmove 120,-77", (761, 324)),
            ("touchmove -761,0", (0, 324)),          # the left edge, within the slack: held there
        ]
        for command, want in table:
            c.send(command)
            # A motion of the row before may still come in first on a busy machine: the row's own
            # position is waited for, and must be the last.
            got = positions(rec.new_lines(until=lambda lines, want=want: want in positions(lines)))
            check(got[-1:] == [want], "%s: the pointer at %s" % (command, want), got)
        # Past the slack at the left edge: on to the right edge of the second monitor, off the window.
        c.send("touchmove -101,0")
        got = rec.new_lines(until=lambda lines: "leave" in lines)
        check("leave" in got, "more than 100 px past the left edge: the pointer goes to the far right edge "
              "(the second monitor), leaving the window", got)
        # Past the slack at the right edge: back to the left edge, into the window again.
        c.send("touchmove 102,0")
        c.send("touchmove 20,0")
        got = rec.new_lines(until=lambda lines: positions(lines))
        check(positions(got)[:1] == [(0, 324)], "more than 100 px past the right edge: the left edge again", got)
        # Below the second monitor, which is shorter than the primary: held to its bottom edge.
        c.send("touchmove 1600,460")
        c.send("touchmove -1400,0")
        got = positions(rec.new_lines(until=lambda lines: positions(lines)))
        check(got[-1:] == [(220, SECOND[1] - 1)], "a move below the shorter monitor is held to its edge", got)
        c.close()
    finally:
        if server:
            server.stop()
        if rec:
            rec.stop()
        m.stop()


def buttons_wheel_zoom_profiles():
    m = Mutter()
    work = tempfile.mkdtemp(prefix="qv_prof_")
    os.chmod(work, 0o755)
    windows = []
    server = None
    try:
        rec = recorder(m)
        windows.append(rec)
        server, port = m.start_server()
        c = Client(port)
        settle(c, rec)
        c.send("down L, up L")
        c.send("down R")
        c.send("up R")
        c.send("down M, up M, down X, up X")
        got = rec.new_lines(until=lambda lines: len(lines) >= 8, kinds=("button",))
        check(got == ["button 0x110 down", "button 0x110 up", "button 0x111 down", "button 0x111 up",
                      "button 0x112 down", "button 0x112 up", "button 0x113 down", "button 0x113 up"],
              "L, R, M and X reach the window as evdev buttons 0x110, 0x111, 0x112 and 0x113", got)

        c.send("scroll 0,-120")
        c.send("scroll 0,240")
        got = rec.new_lines(until=lambda lines: len(lines) >= 3, kinds=("axis",))
        check([line.split(" mods")[0] for line in got] ==
              ["axis vertical 10 source wheel discrete 1", "axis vertical -10 source wheel discrete -1",
               "axis vertical -10 source wheel discrete -1"],
              "scroll 0,-120 is one notch down, scroll 0,240 two notches up, from a wheel", got)
        c.send("scroll 120,0")
        c.send("scroll -120,0")
        got = rec.new_lines(until=lambda lines: len(lines) >= 2, kinds=("axis",))
        check([line.split(" mods")[0] for line in got] ==
              ["axis horizontal 10 source wheel discrete 1", "axis horizontal -10 source wheel discrete -1"],
              "scroll 120,0 is one notch to the right, scroll -120,0 one to the left", got)
        for _ in range(39):
            c.send("scroll 0,-3")
        c.send("touchmove 1,0")  # a marker: everything before it has been handled
        got = rec.new_lines(until=lambda lines: any(line.startswith("motion") for line in lines))
        check(not [line for line in got if line.startswith("axis")], "39 scroll 0,-3 turn no whole notch", got)
        c.send("scroll 0,-3")
        got = rec.new_lines(until=lambda lines: lines, kinds=("axis",))
        check([line.split(" mods")[0] for line in got] == ["axis vertical 10 source wheel discrete 1"],
              "the fortieth scroll 0,-3 completes one notch (remainder carried)", got)

        c.send("zoom 120")
        got = rec.new_lines(until=lambda lines: lines, kinds=("axis",))
        check(len(got) == 1 and got[0].startswith("axis vertical -10 source wheel discrete -1") and
              int(got[0].split("mods ")[1], 16) & CTRL_MASK,
              "zoom 120 is a notch up with Control held", rec.lines())
        keys = [" ".join(line.split(" ")[:3]) for line in rec.lines() if line.startswith("key ")]
        check(keys == ["key 29 down", "key 29 up"],
              "the only keys the window got are Control's (the keyboard's settling types nothing)", keys)
        # No raise: a smaller window opened over the first takes the focus; scrolling over the
        # first where the other leaves it free neither focuses nor raises it.
        last = positions(rec.lines())[-1]  # where the pointer is: no move since
        at = (int(last[0]), int(last[1]))
        over = Recorder(m, app_id="q-over", size=(200, 200))
        windows.append(over)
        assert wait_until(lambda: over.find("focus in"), 20), over.lines()
        rec.new_lines()
        spot = None
        for corner in ((50, 50), (1200, 750), (1200, 50), (50, 750)):
            c.send("touchmove %d,%d" % (corner[0] - at[0], corner[1] - at[1]))
            at = corner
            if positions(rec.new_lines(until=lambda lines: positions(lines), timeout=3))[-1:] == [corner]:
                spot = corner
                break
        check(spot is not None, "the first window shows beside the smaller one", rec.lines()[-6:])
        over.new_lines()
        c.send("scroll 0,-120")
        got = rec.new_lines(until=lambda lines: any(line.startswith("axis") for line in lines))
        check(any(line.startswith("axis") for line in got) and "focus in" not in got and
              "focus out" not in over.new_lines(),
              "a scroll over a window without the focus reaches it and raises nothing", got)
        over.stop()
        windows.remove(over)
        rec.stop()
        windows.remove(rec)

        # Profiled applications: mutter names no window under the pointer, so their rows do not
        # apply and the default profile does (the start-up line says so).
        check("default scroll profile" in server.text, "the start-up line says the default profile applies",
              server.text[-1500:])
        for folder, what in (("OllyDbg", "ollydbg"), ("Acrobat", "acrobat")):
            os.makedirs(os.path.join(work, folder))
            binary = os.path.join(work, folder, "recorder")
            shutil.copy(RECORDER_BIN, binary)
            w = recorder(m, binary=binary, app_id=what)
            windows.append(w)
            settle(c, w)
            c.send("scroll 0,10")
            c.send("scroll 0,10")
            c.send("zoom 120")
            got = w.new_lines(until=lambda lines: lines, kinds=("axis",))
            check(len(got) == 1 and int(got[0].split("mods ")[1], 16) & CTRL_MASK,
                  "%s: two scroll 0,10 turn nothing and zoom holds Control, as in any window" % what, got)
            w.stop()
            windows.remove(w)
        c.close()
    finally:
        if server:
            server.stop()
        for w in windows:
            w.stop()
        m.stop()
        shutil.rmtree(work, ignore_errors=True)


def nothing_held_after_drop_and_stop():
    m = Mutter()
    rec = server = None
    try:
        rec = recorder(m)
        server, port = m.start_server()
        c = Client(port)
        settle(c, rec)
        check_drop_and_stop(c, rec, server, port, "its stop ends the session and its pointer", before_stop=["zoom 120"])
    finally:
        if server:
            server.stop()
        if rec:
            rec.stop()
        m.stop()


# Typing rows: a command, then the recorder's key, sym and mods lines it gives (mutter picks the
# session layout's key for each keysym, with the shift level it needs).
TYPING_ROWS = [
    US_CHORD_ROW,
    *PLAIN_KEY_ROWS,
    VOLUME_UP_ROW,
]


def typing():
    m = Mutter()
    rec = server = None
    try:
        rec = recorder(m)
        server, port = m.start_server()
        c = Client(port)
        settle(c, rec)
        rec.new_lines()
        # What the session's (US) layout has; mutter has no key for the rest and types nothing.
        check_us_text(c, rec, "characters the layout lacks are skipped, the others typed")
        check_rows(c, rec, TYPING_ROWS)
        check_dropped_chord(rec, server, port)
        c.close()
    finally:
        if server:
            server.stop()
        if rec:
            rec.stop()
        m.stop()


def fails_fast_without_mutter():
    # A Wayland session whose bus has no mutter (another compositor's): the GNOME backend says
    # why, and nothing else drives the input.
    m = Mutter(mutter_on_bus=False, pipewire=False)
    server = None
    try:
        server, port = m.start_server()
        line = input_off_line(server.text)
        check("mutter: no org.gnome.Mutter.RemoteDesktop on the session bus" in line,
              "no mutter on the bus: input is off, and the line says why", server.text[-1500:])
        c = Client(port)
        c.send("touchmove 5,5, down L, up L")
        c.close()
        check(server.proc.poll() is None, "the server still serves", server.text[-500:])
    finally:
        if server:
            server.stop()
        m.stop()
    # No session bus at all.
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    runtime = tempfile.mkdtemp(prefix="qv_nobus_")
    env.update(Q_TEST_PORT=str(port), WAYLAND_DISPLAY="wayland-none", XDG_RUNTIME_DIR=runtime,
               XDG_CONFIG_HOME=runtime)
    with Server(program=Q_TEST_BIN, env=env) as s:
        ok = s.wait_for(":: waiting for client connection...", 60)
        check(ok and "mutter: no session bus" in input_off_line(s.text),
              "no session bus: input is off, and the line says why", s.text[-1500:])
        s.stop()
    shutil.rmtree(runtime, ignore_errors=True)


def mutter_gone():
    # The desktop ends under the running server: its commands are still answered, into nothing.
    m = Mutter()
    server = None
    try:
        server, port = m.start_server()
        c = Client(port)
        c.send("touchmove 5,5")
        m.stop()
        for _ in range(50):
            c.send("touchmove 5,5, down L, up L, scroll 0,-120, zoom 120")
        c.close()
        check(server.proc.poll() is None, "mutter gone: the server answers every command and goes on",
              server.text[-800:])
    finally:
        if server:
            check(server.stop() is not None, "mutter gone: the server still stops")
        m.stop()


def relative_motion_without_pipewire():
    # Without PipeWire mutter's screen cast cannot start: relative motion only, said at start.
    m = Mutter(pipewire=False)
    rec = server = None
    try:
        rec = recorder(m)
        server, port = m.start_server()
        check("relative motion only" in server.text, "no PipeWire: the start-up line says relative motion only",
              server.text[-1500:])
        c = Client(port)
        check(settle(c, rec), "no PipeWire: the pointer starts at the centre and moves exactly", rec.lines()[-6:])
        c.send("touchmove 7,-9")
        # A motion of the settling rounds may still come in first on a busy machine.
        got = positions(rec.new_lines(until=lambda lines: (647, 391) in positions(lines)))
        check(got[-1:] == [(647, 391)], "no PipeWire: touchmove 7,-9 moves by (7, -9)", got)
        c.close()
    finally:
        if server:
            server.stop()
        if rec:
            rec.stop()
        m.stop()


CASES = {
    "choice_and_motion": choice_and_motion,
    "buttons": buttons_wheel_zoom_profiles,
    "held": nothing_held_after_drop_and_stop,
    "fails_fast": fails_fast_without_mutter,
    "relative": relative_motion_without_pipewire,
    "gone": mutter_gone,
    "typing": typing,
}


def main():
    if not mutter_available() or not os.path.exists(RECORDER_BIN):
        print("SKIP: mutter, pipewire, setpriv, dbus or the recorder is missing")
        return 77
    chosen = sys.argv[1:] or list(CASES)
    for name in chosen:
        print("== " + name, flush=True)
        CASES[name]()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
