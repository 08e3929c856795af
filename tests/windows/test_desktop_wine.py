"""Synthetic input of the Windows program end to end: q_velloro_test.exe under Wine on a throw-away
Xvfb, driven by a WebSocket client, read back from recorder windows (tests/windows/recorder.cpp)
that write down the messages they receive, and from X with xdotool. Copies of the recorder run
under names that match rows of the profile table, and under one that matches none."""
import os
import signal
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from wine_harness import Wine, windows_build, wine_loader  # noqa: E402

# The harness runs the server through Wine, as the Windows test run has it do; also when this
# script runs on its own.
os.environ.setdefault("Q_RUN_PREFIX", wine_loader())
from server_harness import Server, check, free_port, skip, summary  # noqa: E402
from test_console_stop import Pane  # noqa: E402
from ack_client import Client  # noqa: E402
from process_group import end_process  # noqa: E402
from test_input_x11 import Xvfb, children, wait_until  # noqa: E402

SERVER_EXE = os.path.join(windows_build(), "tests", "q_velloro_test.exe")
RECORDER_EXE = os.path.join(windows_build(), "tests", "recorder.exe")
BACKEND_TEST_EXE = os.path.join(windows_build(), "tests", "input_desktop_test.exe")

PEN_KEY = r"HKCU\SOFTWARE\dornhelm\framewick\pen"


class Recorder:
    """One recorder window at (x, y, width, height), run from `exe`; its log read as lines."""

    def __init__(self, wine, exe, x, y, width, height, raw=False):
        fd, self.log = tempfile.mkstemp(prefix="recorder_", suffix=".txt", dir=wine.root)
        os.close(fd)
        self.x, self.y, self.width, self.height = x, y, width, height
        self.proc = wine.start([exe, wine.path(self.log), str(x), str(y), str(width), str(height)] +
                               (["raw"] if raw else []))
        children.append(self.proc)
        ok = wait_until(lambda: any(line.startswith("ready ") for line in self.lines()), 60)
        assert ok, "the recorder %s did not start: %r" % (exe, self.lines())
        ready = [line for line in self.lines() if line.startswith("ready ")][0].split()
        self.window, self.pid = int(ready[1], 16), int(ready[2])
        self.seen = len(self.lines())

    def lines(self):
        with open(self.log, errors="replace") as f:
            text = f.read()
        # A line counts once its end is there.
        return text.split("\n")[:-1]

    def last(self, kind):
        found = [line for line in self.lines() if line.startswith(kind + " ")]
        return found[-1][len(kind) + 1:] if found else None

    def cursor(self):
        """The cursor position the window last read with GetCursorPos."""
        c = self.last("cursor")
        return tuple(int(v) for v in c.split()) if c else None

    def held(self):
        """What the system holds pressed, as the window last saw it: "-" for nothing."""
        return self.last("held")

    def events(self, moves=False):
        """Input and activation lines since the last call (moves only if asked); the polled
        lines are left out."""
        lines = self.lines()
        new, self.seen = lines[self.seen:], len(lines)
        skip = ("cursor ", "held ") + (() if moves else ("move ",))
        return [line for line in new if not line.startswith(skip)]

    def until_marker(self, client, own_middle_clicks=0):
        """Sends a middle click as a marker and returns the events before it: all that the
        commands sent before it did to this window, since the system delivers input in order.
        `own_middle_clicks`: the middle clicks among those commands, which the marker follows;
        counting what has arrived instead would take one of them for the marker while the rest
        is still on its way."""
        start = self.seen
        client.send("down M, up M")
        wait_until(lambda: self.lines()[start:].count("up M") > own_middle_clicks, 20)
        got = self.events()
        for i in range(len(got) - 1, 0, -1):
            if got[i - 1:i + 1] == ["down M", "up M"]:
                return got[:i - 1]
        return got

    def contains(self, x, y):
        return self.x <= x < self.x + self.width and self.y <= y < self.y + self.height

    def stop(self):
        end_process(self.proc)


def start_server(wine, use_mickeys=1):
    """The server without a terminal: it has no console, so the SIGINT that stops it ends the
    process at once (the orderly stop is TerminalServer's)."""
    if use_mickeys:
        wine.run(["reg", "delete", PEN_KEY, "/f"])
    else:
        wine.run(["reg", "add", PEN_KEY, "/v", "use_mickeys", "/t", "REG_DWORD", "/d", "0", "/f"])
    port = free_port()
    server = Server(program=SERVER_EXE, env=dict(wine.env, Q_TEST_PORT=str(port)))
    assert server.wait_for(":: waiting for client connection...", 90), server.text
    return server, port


def place(x_server, recorder, x, y):
    """Puts the X pointer at (x, y) and waits until Windows' own cursor is there too and, when the
    point is inside the recorder's window, until the window has had the motion there. GetCursorPos
    asks X itself, but Wine sends synthetic clicks and wheel turns to the window under the cursor
    as Wine's own input knows it, which follows the X pointer's motion later: on a busy machine a
    click sent as soon as GetCursorPos agreed went to the window that had been under it before."""
    inside = recorder.contains(x, y)
    if inside and x_server.pointer()[:2] == (x, y):
        # Already there: no motion would come. A step aside and back makes one.
        x_server.move(x + 1 if x + 1 < recorder.x + recorder.width else x - 1, y)
        wait_until(lambda: recorder.cursor() != (x, y), 20)
    start = len(recorder.lines())
    x_server.move(x, y)
    arrived = "move %d %d" % (x - recorder.x, y - recorder.y)
    return wait_until(lambda: recorder.cursor() == (x, y) and
                      (not inside or arrived in recorder.lines()[start:]), 20)


def motion(wine, x_server, use_mickeys):
    mode = "use_mickeys %d" % use_mickeys
    server, port = start_server(wine, use_mickeys)
    watch = Recorder(wine, wine.copy(RECORDER_EXE, "recorder.exe"), 0, 0, 200, 200)
    try:
        c = Client(port)
        cases = [
            ((500, 500), "touchmove 5,-3", (505, 497), "moves by (5, -3)"),
            ((500, 500), "touchmove 1,1", (501, 501), "a step of one pixel moves one pixel"),
            ((50, 500), "touchmove -151,0", (1919, 500), "more than 100 px past the left edge: the right edge"),
            ((1900, 10), "touchmove 221,0", (0, 10), "more than 100 px past the right edge: the left edge"),
            ((500, 30), "touchmove 0,-131", (500, 1079), "past the top edge: the bottom edge"),
            ((10, 10), "touchmove -50,0", (0, 10), "within the slack the cursor stays at the edge"),
            ((960, 540), "touchmove 0,0", (960, 540), "no step: the cursor stays where it is"),
        ]
        for start, message, want, what in cases:
            placed = place(x_server, watch, *start)
            c.send(message)
            got = wait_until(lambda: watch.cursor() == want and x_server.pointer()[:2] == want, 20)
            check(placed and got, "%s: %s %s (GetCursorPos and xdotool agree)" % (mode, message, what),
                  (start, want, watch.cursor(), x_server.pointer()))
        # How the motion reached the system, seen by raw input (the X pointer stays put from here
        # on): as mouse input of its own (Wine reports an absolute motion to raw input as the
        # step it made), or the cursor placed directly, which raw input does not see, followed by
        # a motion of nothing.
        raw_watch = Recorder(wine, wine.copy(RECORDER_EXE, "recorder.exe"), 1700, 900, 100, 100, raw=True)
        raw_watch.events()
        c.send("touchmove 5,-3")
        c.send("touchmove -5,3")
        wait_until(lambda: len([e for e in raw_watch.lines() if e.startswith("raw ")]) >= 2, 20)
        raw = [e for e in raw_watch.events() if e.startswith("raw ")]
        if use_mickeys:
            check(len(raw) == 2 and "raw rel 0 0" not in raw, mode + ": each step is mouse input that moves", raw)
        else:
            check(raw == ["raw rel 0 0"] * 2, mode + ": the cursor is placed, then a motion of nothing", raw)
        raw_watch.stop()
        c.close()
        check("synthetic input is off" not in server.text, mode + ": the server has synthetic input", server.text)
    finally:
        server.stop(sig=signal.SIGINT)
        watch.stop()


def buttons_scrolling_profiles_raise(wine, x_server):
    server, port = start_server(wine)
    plain = Recorder(wine, wine.copy(RECORDER_EXE, "recorder.exe"), 0, 0, 400, 300)
    olly = Recorder(wine, wine.copy(RECORDER_EXE, "OllyDbg.exe"), 600, 0, 400, 300)
    shop = Recorder(wine, wine.copy(RECORDER_EXE, "Photoshop.exe", folder="Adobe"), 1200, 0, 400, 300)
    plugin = Recorder(wine, wine.copy(RECORDER_EXE, "plugin-container.exe"), 0, 400, 400, 300)
    cover = Recorder(wine, wine.copy(RECORDER_EXE, "recorder.exe"), 300, 0, 200, 300)
    windows = (plain, olly, shop, plugin, cover)
    try:
        c = Client(port)
        place(x_server, plain, 100, 100)
        c.send("down L, up L")
        c.send("down R")
        c.send("up R")
        c.send("down M, up M")
        c.send("down X, up X")
        got = [e for e in plain.until_marker(c, own_middle_clicks=1) if not e.startswith("activate")]
        check(got == ["down L", "up L", "down R", "up R", "down M", "up M", "down X1", "up X1"],
              "down/up L, R, M and X reach the window under the cursor (X as the first extended button)", got)

        # The default profile: amounts pass through as they are.
        c.send("scroll 0,-120")
        c.send("scroll 0,-3")
        c.send("scroll 3,1")
        c.send("scroll 5,5")
        c.send("scroll 0,0")
        c.send("scroll 0,40000")
        c.send("scroll -50000,0")
        got = [e for e in plain.until_marker(c) if not e.startswith("activate")]
        check(got == ["wheel -120 -", "wheel -3 -", "hwheel 3 -", "wheel 5 -", "wheel 0 -", "wheel 32767 -",
                      "hwheel -32768 -"],
              "default profile: vertical and horizontal wheel with the amounts sent, held to the message's range",
              got)
        c.send("zoom 120")
        c.send("zoom -120")
        got = plain.until_marker(c)
        check(got == ["key down ctrl", "wheel 120 ctrl", "wheel 0 ctrl", "key up ctrl",
                      "key down ctrl", "wheel -120 ctrl", "wheel 0 ctrl", "key up ctrl"],
              "default profile: zoom is Ctrl held around the wheel turn and a turn of 0", got)

        # ollydbg: multiplier 512 and threshold 120 on the vertical axis.
        place(x_server, olly, 700, 100)
        c.send("scroll 0,10")
        got = olly.until_marker(c)
        check("activate 1" in got and not [e for e in got if e.startswith("wheel")],
              "ollydbg: raised on the first scroll, which turns nothing (80 is below 120)", got)
        c.send("scroll 0,10")
        c.send("scroll 0,10")
        c.send("scroll 0,-10")
        c.send("scroll 0,-10")
        got = olly.until_marker(c)
        check(got == ["wheel 160 -", "wheel -160 -"],
              "ollydbg: the total turns the wheel at the threshold, a turn the other way starts afresh", got)

        # photoshop: multipliers 256, thresholds 16, Ctrl for horizontal scrolling, Alt for zoom.
        place(x_server, shop, 1300, 100)
        # The first scroll reaches the threshold at once (4 * 256 / 64 = 16): the server raises the
        # window and turns the wheel in the one command, and the window's own lines show which
        # came first.
        c.send("scroll 0,4")
        got = shop.until_marker(c)
        wheels = [i for i, e in enumerate(got) if e.startswith("wheel")]
        check("activate 1" in got and wheels and got.index("activate 1") < wheels[0],
              "photoshop: raised before the wheel turns", got)
        check([e for e in got if not e.startswith("activate")] == ["wheel 16 -"],
              "photoshop: the first scroll turns the wheel by 16", got)
        # Wine hands the foreground to the raised window some time after the call returns (on
        # Windows it has it at once), and keys injected before that go to the window before it.
        wait_until(lambda: shop.last("activate") == "1", 20)
        c.send("scroll 0,2")
        c.send("scroll 0,2")
        c.send("scroll 10,2")
        c.send("zoom 120")
        got = shop.until_marker(c)
        got = [e for e in got if not e.startswith("activate")]
        check(got == ["wheel 16 -", "key down ctrl", "wheel -40 ctrl", "key up ctrl",
                      "key down alt", "wheel 120 alt", "wheel 0 alt", "key up alt"],
              "photoshop: 8 waits for the threshold 16; horizontal through Ctrl and the vertical wheel; "
              "zoom with Alt", got)

        # plugin-container is never raised; the window under the cursor still gets the wheel.
        place(x_server, plugin, 100, 500)
        c.send("scroll 0,-120")
        got = plugin.until_marker(c)
        check("wheel -120 -" in got and "activate 1" not in got, "plugin-container: scrolled without being raised",
              got)
        # A raise after it shows that activation would have come by now.
        place(x_server, plain, 100, 100)
        c.send("scroll 0,0")
        check(wait_until(lambda: plain.last("activate") == "1", 20), "the next window is raised on its first scroll",
              plain.lines()[-5:])
        check("activate 1" not in plugin.events(), "plugin-container never became the active window",
              plugin.lines())

        # Zoom looks at the window too; staying over the same window raises nothing again.
        place(x_server, cover, 350, 100)
        c.send("zoom 0")
        check(wait_until(lambda: cover.last("activate") == "1", 20), "zoom raises the window under the cursor too",
              cover.lines()[-5:])
        # A new window takes the foreground behind the server's back, away from the cursor.
        other = Recorder(wine, wine.copy(RECORDER_EXE, "recorder.exe"), 1600, 800, 100, 100)
        check(wait_until(lambda: other.last("activate") == "1" and cover.last("activate") == "0", 20),
              "a new window takes the foreground", (other.lines(), cover.lines()[-3:]))
        cover.events()
        c.send("zoom 0")
        c.send("scroll 0,0")
        got = cover.until_marker(c)
        # The keys go to the window in front; the wheel to the one under the cursor.
        check(got == ["wheel 0 ctrl", "wheel 0 ctrl", "wheel 0 -"],
              "over the same window a zoom and a scroll raise nothing again, though another is in front", got)
        other.stop()
        c.close()
        check("synthetic input is off" not in server.text, "the server has synthetic input", server.text)
    finally:
        server.stop(sig=signal.SIGINT)
        for w in windows:
            w.stop()


class TerminalServer:
    """The server in a terminal of its own (a tmux pane), as a user starts it: without a console
    it has no control handler and no keyboard watch, and only a stop through them ends it in order."""

    def __init__(self, wine):
        self.port = free_port()
        env = dict(wine.env, Q_TEST_PORT=str(self.port))
        names = ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "DISPLAY", "Q_TEST_PORT")
        argv = ["env"] + ["%s=%s" % (n, env[n]) for n in names if n in env] + [wine.loader, SERVER_EXE]
        self.pane = Pane(argv, ":: waiting for client connection...")
        assert self.pane.ready, self.pane.screen()

    def stop(self, keys):
        """Stops it with `keys` typed into its terminal; its exit status."""
        self.pane.send(*keys)
        status = self.pane.status()
        self.pane.close()
        return status


def nothing_held_after_stop(wine, x_server):
    target = Recorder(wine, wine.copy(RECORDER_EXE, "recorder.exe"), 0, 0, 400, 300)
    try:
        server = TerminalServer(wine)
        place(x_server, target, 100, 100)
        # A client that goes away holding a button: the connection's end lets go of it.
        c = Client(server.port)
        c.send("down L")
        check(wait_until(lambda: target.held() == "L", 20), "L is held", target.held())
        c.close()
        check(wait_until(lambda: target.held() == "-", 20), "a client's end releases what it held", target.held())
        target.events()

        # Stopped with q while a connected client holds two buttons and the extended one.
        c = Client(server.port)
        c.send("down L")
        c.send("down X")
        c.send("down R")
        check(wait_until(lambda: target.held() == "L R X1", 20), "L, R and X1 are held", target.held())
        status = server.stop(["q"])
        c.close()
        check(wait_until(lambda: target.held() == "-", 20) and status == "exit 0",
              "stopped with q and a client connected: no button left pressed", (status, target.held()))
        got = target.events()
        check(sorted(e for e in got if e.startswith("up")) == ["up L", "up R", "up X1"],
              "the releases reach the window", got)

        # Stopped with Ctrl+C in the middle of a stream of zooms: Ctrl is down half of the time.
        server = TerminalServer(wine)
        c = Client(server.port)
        for _ in range(20):
            c.send("zoom 120, down L, zoom 120")
        c.send("down L, zoom 120", acknowledged=False)
        status = server.stop(["C-c"])
        c.close()
        check(wait_until(lambda: target.held() == "-", 20) and status == "exit 0",
              "stopped with Ctrl+C during zooms: no key and no button left pressed", (status, target.held()))
    finally:
        target.stop()


def backend_on_a_desktop(wine):
    """The backend's own test program, which skips without a display, on this one."""
    # The child's test is started by the test that needs it.
    code, output = wine.run([BACKEND_TEST_EXE, "--gtest_brief=1", "--gtest_filter=-windows_desktop.child_waits"],
                            timeout=300)
    check(code == 0 and "SKIPPED" not in output, "the backend's tests pass on a desktop (input_desktop_test)", output)


def main():
    for path in (SERVER_EXE, RECORDER_EXE):
        if not os.path.exists(path):
            skip("no %s (scripts/build-windows.sh builds it)" % path)
            return summary()
    x_server = Xvfb()
    try:
        wine = Wine(display=x_server.display)
    except AssertionError as e:
        x_server.stop()
        check(False, "a Wine prefix for the desktop tests", e)
        return summary()
    scenarios = {
        "backend": lambda: backend_on_a_desktop(wine),
        "motion_absolute": lambda: motion(wine, x_server, 1),
        "motion_direct": lambda: motion(wine, x_server, 0),
        "buttons": lambda: buttons_scrolling_profiles_raise(wine, x_server),
        "release": lambda: nothing_held_after_stop(wine, x_server),
    }
    chosen = sys.argv[1:] or list(scenarios)
    try:
        for name in chosen:
            try:
                scenarios[name]()
            except Exception:  # one broken scenario must not hide the others
                check(False, name + ": scenario ran to its end", traceback.format_exc())
    finally:
        for p in children:
            end_process(p)
        wine.close()
        x_server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
