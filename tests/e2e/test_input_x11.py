"""Synthetic input end to end: the real server on a throw-away Xvfb, driven by a WebSocket client,
read back from X (xdotool for the pointer, xev windows for buttons, wheel and keys, a connection
of the test's own for what is held), without and with a window manager, on one and two monitors."""
import ctypes
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(__file__))
from ack_client import Client  # noqa: E402
from process_group import end_process  # noqa: E402
from server_harness import (skip, Q_BIN, Q_TEST_BIN, Server, check, free_port, masked_text_frame,  # noqa: E402
                            port_81_free, recv_until, reset_close, summary, wait_until, ws_connect)

# The servers run in folders of their own.
Q_BIN = os.path.abspath(Q_BIN)
Q_TEST_BIN = os.path.abspath(Q_TEST_BIN)

children = []  # every helper process, stopped by pid at the end


def start(argv, env=None, stdout=subprocess.DEVNULL):
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL)
    children.append(p)
    return p


def x_server_answers(number):
    """The X server on display `number` completes a connection set-up. Xvfb servers started at the
    same moment can hand out a number whose server then drops every connection."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.connect("\0/tmp/.X11-unix/X%d" % number)
        s.sendall(b"l\0\x0b\0\0\0\0\0\0\0\0\0")  # little-endian, protocol 11.0, no authorisation
        return s.recv(1) == b"\x01"
    except OSError:
        return False
    finally:
        s.close()


class Xvfb:
    """Xvfb -noreset on a display number it picks itself."""

    def __init__(self, screen="1920x1080x24"):
        for _ in range(10):
            r, w = os.pipe()
            self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten", "tcp",
                                          "-screen", "0", screen], pass_fds=(w,),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            children.append(self.proc)
            os.close(w)
            with os.fdopen(r) as f:
                number = f.readline().strip()
            if number and x_server_answers(int(number)):
                break
            end_process(self.proc)
        else:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ, DISPLAY=self.display)

    def run(self, *argv):
        return subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=20).stdout

    def pointer(self):
        out = self.run("xdotool", "getmouselocation", "--shell")
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values.get("WINDOW", "0"))

    def move(self, x, y):
        self.run("xdotool", "mousemove", str(x), str(y))
        wait_until(lambda: self.pointer()[:2] == (x, y))

    def stop(self):
        end_process(self.proc)


class Probe:
    """A connection of the test's own: which buttons and keys the X server holds pressed."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.x.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.d = self.x.XOpenDisplay(display.encode())
        assert self.d, "cannot open " + display

    def query_pointer(self):
        """XQueryPointer on the root: the child of the root under the pointer, and the state mask."""
        root = self.x.XDefaultRootWindow(self.d)
        w1, child = ctypes.c_ulong(), ctypes.c_ulong()
        i = [ctypes.c_int() for _ in range(4)]
        mask = ctypes.c_uint()
        self.x.XQueryPointer(self.d, root, ctypes.byref(w1), ctypes.byref(child), *[ctypes.byref(v) for v in i],
                             ctypes.byref(mask))
        return child.value, mask.value

    def top_level_under_pointer(self):
        """The child of the root under the pointer: the top-level window when no manager runs."""
        return self.query_pointer()[0]

    def buttons(self):
        """The pointer's button state mask: 0x100 button 1 ... 0x1000 button 5."""
        return self.query_pointer()[1] & 0x1F00

    def keys_down(self, keysyms=(0xFFE1, 0xFFE3, 0xFFE9)):  # Shift_L, Control_L, Alt_L
        keys = ctypes.create_string_buffer(32)
        self.x.XQueryKeymap(self.d, keys)
        down = []
        for ks in keysyms:
            code = self.x.XKeysymToKeycode(self.d, ks)
            if keys.raw[code // 8] & (1 << (code % 8)):
                down.append(hex(ks))
        return down

    def close(self):
        self.x.XCloseDisplay(self.d)


class Xev:
    """An xev window (run from `binary`, a copy of xev where a profile needs it) that records
    its button and key events."""

    def __init__(self, x_server, geometry, binary="xev", name="q-input-target"):
        self.log = tempfile.NamedTemporaryFile(prefix="xev_", suffix=".txt", delete=False)
        # Line-buffered: xev flushes only when it prints an event.
        self.proc = start(["stdbuf", "-oL", binary, "-event", "button", "-event", "keyboard", "-geometry", geometry,
                           "-name", name], env=x_server.env, stdout=self.log)
        ok = wait_until(lambda: "Outer window is" in self.text(), 20)
        assert ok, "xev did not start"
        self.window = int(re.search(r"Outer window is (0x[0-9a-f]+)", self.text()).group(1), 16)
        self.seen = 0

    def text(self):
        with open(self.log.name) as f:
            return f.read()

    def events(self):
        out = []
        for block in self.text().split("\n\n"):
            kind = block.strip().split(" ", 1)[0]
            # A block counts once its last line is there: the one being written is left for later.
            button = re.search(r"button (\d+), same_screen", block)
            key = re.search(r"keysym 0x[0-9a-f]+, (\w+)\), same_screen", block)
            if kind in ("ButtonPress", "ButtonRelease") and button:
                out.append(kind[6:].lower()[0] + button.group(1))
            elif kind in ("KeyPress", "KeyRelease") and key:
                out.append(kind[3:].lower()[0] + key.group(1))
        return out

    def new_events(self, expect_count=None, settle=0.4):
        """Events since the last call: waits for `expect_count` of them, then a short quiet time."""
        if expect_count:
            wait_until(lambda: len(self.events()) - self.seen >= expect_count, 10)
        time.sleep(settle)
        ev = self.events()
        new, self.seen = ev[self.seen:], len(ev)
        return new

    def stop(self):
        end_process(self.proc)


def config_home(use_mickeys):
    """A configuration folder; with use_mickeys 0 the pen key holds that value."""
    home = tempfile.mkdtemp(prefix="qv_cfg_")
    if use_mickeys == 0:
        os.makedirs(os.path.join(home, "dornhelm", "framewick"))
        with open(os.path.join(home, "dornhelm", "framewick", "pen.reg"), "w") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_CURRENT_USER\\SOFTWARE\\dornhelm\\framewick\\pen]\r\n"
                    "\"use_mickeys\"=dword:00000000\r\n")
    return home


def start_server(x_server, use_mickeys=1):
    port = free_port()
    env = {"Q_TEST_PORT": str(port), "XDG_CONFIG_HOME": config_home(use_mickeys), "DISPLAY": x_server.display}
    server = Server(program=Q_TEST_BIN, env=env)
    assert server.wait_for(":: waiting for client connection...", 30), server.text
    return server, port


def start_server_without_display():
    port = free_port()
    saved = os.environ.pop("DISPLAY", None)
    try:
        server = Server(program=Q_TEST_BIN, env={"Q_TEST_PORT": str(port), "XDG_CONFIG_HOME": config_home(1)})
    finally:
        if saved is not None:
            os.environ["DISPLAY"] = saved
    assert server.wait_for(":: waiting for client connection...", 30), server.text
    return server, port


class TerminalServer:
    """The server on a terminal of its own (a pty), as a user starts it: there its control handler
    turns SIGTERM into the orderly stop."""

    def __init__(self, x_server, use_mickeys=1):
        self.port = free_port()
        master, slave = pty.openpty()
        env = dict(os.environ, Q_TEST_PORT=str(self.port), XDG_CONFIG_HOME=config_home(use_mickeys),
                   DISPLAY=x_server.display)
        self.proc = subprocess.Popen([Q_TEST_BIN], cwd=tempfile.mkdtemp(prefix="qv_"), env=env, stdin=slave,
                                     stdout=slave, stderr=slave, start_new_session=True)
        children.append(self.proc)
        os.close(slave)
        self.master = master
        self.output = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        assert self.wait_for(":: waiting for client connection..."), self.text

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk

    @property
    def text(self):
        return self.output.decode("utf-8", "replace")

    def wait_for(self, needle, timeout=30):
        return wait_until(lambda: needle in self.text, timeout)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        os.close(self.master)
        return code


def wait_for_manager(x):
    """openbox sets its check window before it handles requests: map throw-away windows until one
    is managed."""
    for _ in range(30):
        probe = Xev(x, "50x50+0+0", name="q-manager-probe")
        managed = wait_until(lambda: "window state" in x.run("xprop", "-id", hex(probe.window), "WM_STATE"), 1.5)
        probe.stop()
        if managed:
            return True
    return False


def motion(use_mickeys):
    mode = "use_mickeys %d" % use_mickeys
    x = Xvfb()
    server, port = start_server(x, use_mickeys)
    try:
        c = Client(port)
        x.move(500, 500)
        c.send("touchmove 5,-3")
        check(wait_until(lambda: x.pointer()[:2] == (505, 497)), mode + ": touchmove 5,-3 moves by (5, -3)",
              x.pointer())
        x.move(50, 500)
        c.send("touchmove -151,0")
        check(wait_until(lambda: x.pointer()[:2] == (1919, 500)),
              mode + ": a move more than 100 px past the left edge lands on the right edge", x.pointer())
        x.move(1900, 10)
        c.send("touchmove 221,0")
        check(wait_until(lambda: x.pointer()[:2] == (0, 10)), mode + ": past the right edge lands on the left edge",
              x.pointer())
        x.move(10, 10)
        c.send("touchmove -50,0")
        check(wait_until(lambda: x.pointer()[:2] == (0, 10)), mode + ": within the slack the pointer stays at the edge",
              x.pointer())
        c.close()
        check("synthetic input is off" not in server.text, mode + ": the server has synthetic input", server.text)
    finally:
        server.stop()
        x.stop()


def buttons_wheel_zoom_profile_raise():
    x = Xvfb()
    server, port = start_server(x)
    work = tempfile.mkdtemp(prefix="qv_olly_")
    try:
        target = Xev(x, "400x300+0+0")
        c = Client(port)
        x.move(100, 100)
        c.send("down L, up L")
        c.send("down R")
        c.send("up R")
        got = target.new_events(4)
        check(got == ["p1", "r1", "p3", "r3"], "down L, up L and down R, up R reach the window as buttons 1 and 3", got)

        c.send("scroll 0,-120")
        got = target.new_events(2)
        check(got == ["p5", "r5"], "scroll 0,-120 is one press and release of button 5", got)

        for _ in range(39):
            c.send("scroll 0,-3")
        got = target.new_events()
        check(got == [], "39 scroll 0,-3 turn no whole notch", got)
        c.send("scroll 0,-3")
        got = target.new_events(2)
        check(got == ["p5", "r5"], "the fortieth scroll 0,-3 completes one notch (remainder carried)", got)

        c.send("zoom 120")
        got = target.new_events(4)
        check(got == ["pControl_L", "p4", "r4", "rControl_L"], "zoom 120 is Control down, wheel up, Control up", got)

        # A copy of xev at a path holding a profile's fragment.
        os.makedirs(os.path.join(work, "OllyDbg"))
        olly = os.path.join(work, "OllyDbg", "xev")
        shutil.copy(shutil.which("xev"), olly)
        debugger = Xev(x, "400x300+600+0", binary=olly)
        x.move(700, 100)
        c.send("scroll 0,10")
        got = debugger.new_events()
        check(got == [], "ollydbg: the first scroll 0,10 turns nothing", got)
        c.send("scroll 0,10")
        got = debugger.new_events(2)
        check(got == ["p4", "r4"], "ollydbg: the second scroll 0,10 turns the wheel", got)

        # Raise without a window manager: a window on top of part of the target.
        cover = Xev(x, "300x300+300+0", name="q-cover")
        probe = Probe(x.display)
        x.move(350, 100)
        check(wait_until(lambda: probe.top_level_under_pointer() == cover.window),
              "the cover is on top where both overlap", probe.top_level_under_pointer())
        x.move(100, 100)
        c.send("scroll 0,0")
        x.move(350, 100)
        check(wait_until(lambda: probe.top_level_under_pointer() == target.window),
              "no window manager: the window under the pointer is raised on the first scroll",
              probe.top_level_under_pointer())
        probe.close()
        focus = x.run("xdotool", "getwindowfocus").strip()
        check(focus and int(focus) == target.window, "no window manager: the raised window has the focus", focus)
        c.close()
        for w in (target, debugger, cover):
            w.stop()
    finally:
        server.stop()
        x.stop()
        shutil.rmtree(work, ignore_errors=True)


def raise_under_openbox():
    x = Xvfb()
    manager = start(["openbox"], env=x.env)
    server = None
    try:
        if not wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in x.run("xprop", "-root"), 30) or \
                not wait_for_manager(x):
            check(False, "openbox starts and manages windows")
            return
        server, port = start_server(x)
        target = Xev(x, "400x300+0+0")
        cover = Xev(x, "300x300+300+0", name="q-cover")
        managed = wait_until(lambda: all("window state" in x.run("xprop", "-id", hex(w.window), "WM_STATE")
                                         for w in (target, cover)), 20)
        check(managed, "openbox manages both windows")
        active = lambda: x.run("xdotool", "getactivewindow").strip()
        check(wait_until(lambda: active() == str(cover.window)), "the cover is the active window", active())
        # A point inside the target's client area, wherever openbox placed its frame.
        geometry = x.run("xdotool", "getwindowgeometry", "--shell", str(target.window))
        g = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        x.move(int(g["X"]) + 20, int(g["Y"]) + 150)
        c = Client(port)
        c.send("scroll 0,0")
        check(wait_until(lambda: active() == str(target.window)),
              "openbox: the window under the pointer is raised and activated on the first scroll", active())
        c.send("scroll 0,0")
        check(active() == str(target.window), "openbox: it stays the active window")
        c.close()
        target.stop()
        cover.stop()
    finally:
        if server:
            server.stop()
        end_process(manager)
        x.stop()


def two_monitors(use_mickeys):
    mode = "two monitors, use_mickeys %d" % use_mickeys
    x = Xvfb("3200x1080x24")
    # A 1280-pixel monitor to the left of the primary one (the output "screen").
    x.run("xrandr", "--setmonitor", "left", "1280/338x1080/190+0+0", "none")
    x.run("xrandr", "--setmonitor", "*main", "1920/508x1080/286+1280+0", "screen")
    server, port = start_server(x, use_mickeys)
    try:
        c = Client(port)
        x.move(10, 500)  # x -1270 on the desktop
        c.send("touchmove -111,0")
        check(wait_until(lambda: x.pointer()[:2] == (3199, 500)),
              mode + ": past the virtual screen's left edge to its right edge", x.pointer())
        x.move(3190, 500)  # x 1910
        c.send("touchmove 111,0")
        check(wait_until(lambda: x.pointer()[:2] == (0, 500)),
              mode + ": past the virtual screen's right edge to its left edge", x.pointer())
        x.move(1290, 540)  # x 10 on the primary monitor
        c.send("touchmove -50,0")
        check(wait_until(lambda: x.pointer()[:2] == (1240, 540)),
              mode + ": coordinates count from the primary monitor's corner", x.pointer())
        x.move(2240, 540)
        c.send("touchmove 0,0")
        check(wait_until(lambda: x.pointer()[:2] == (2240, 540)),
              mode + ": the primary monitor's centre stays where it is", x.pointer())
        c.close()
    finally:
        server.stop()
        x.stop()


def held_input_released_at_disconnect_and_exit():
    x = Xvfb()
    probe = Probe(x.display)
    try:
        # A client that presses and goes away: its press is released with its connection, whether
        # it closes or drops off the network mid-drag (a reset), while another client's press
        # stays until that client ends too.
        server = TerminalServer(x)
        c = Client(server.port)
        x.move(100, 100)
        c.send("down L")
        check(wait_until(lambda: probe.buttons() & 0x100), "down L holds button 1")
        c.close()
        check(wait_until(lambda: probe.buttons() & 0x100 == 0), "its close releases button 1",
              hex(probe.buttons()))
        other = Client(server.port)
        other.send("down R")
        dropped = ws_connect(server.port)
        dropped.sendall(masked_text_frame("down L"))
        recv_until(dropped, b"OK\r\n", 20)
        check(wait_until(lambda: probe.buttons() & 0x500 == 0x500), "buttons 1 and 3 held by two clients",
              hex(probe.buttons()))
        reset_close(dropped)
        check(wait_until(lambda: probe.buttons() & 0x500 == 0x400), "a reset releases button 1, the other "
              "client's button 3 stays held", hex(probe.buttons()))
        other.close()
        check(wait_until(lambda: probe.buttons() == 0), "the other client's close releases button 3",
              hex(probe.buttons()))
        c = Client(server.port)
        c.send("down L")
        check(wait_until(lambda: probe.buttons() & 0x100), "held again before the stop")
        code = server.stop()
        c.close()
        check(code == 0 and probe.buttons() == 0, "the server stopped by SIGTERM leaves no button pressed",
              (code, hex(probe.buttons())))

        # Stopped while a client holds two buttons.
        server = TerminalServer(x)
        c = Client(server.port)
        c.send("down R")
        c.send("down M")
        check(wait_until(lambda: probe.buttons() & 0x600 == 0x600), "buttons 2 and 3 held")
        code = server.stop()
        c.close()
        check(code == 0 and probe.buttons() == 0, "stopped with a client connected: nothing left pressed",
              (code, hex(probe.buttons())))

        # Stopped in the middle of a stream of zooms and presses, wherever they are at that moment.
        server = TerminalServer(x)
        c = Client(server.port)
        sent = [0]

        def zooms():
            try:
                while sent[0] < 100000:
                    c.send("zoom 120, down L", acknowledged=False)
                    sent[0] += 1
            except Exception:
                pass

        t = threading.Thread(target=zooms, daemon=True)
        t.start()
        wait_until(lambda: sent[0] > 200, 10)
        code = server.stop()
        t.join(10)
        c.close()
        check(sent[0] > 200 and probe.keys_down() == [] and probe.buttons() == 0,
              "stopped during zooms: no key and no button left pressed",
              (sent[0], code, probe.keys_down(), hex(probe.buttons())))
    finally:
        probe.close()
        x.stop()


def shipped_program():
    """The shipped program itself, on its port 81, when that port is free."""
    if not os.path.exists(Q_BIN) or not port_81_free():
        skip("the shipped program: no binary or port 81 is taken")
        return
    x = Xvfb()
    server = Server(program=Q_BIN, env={"DISPLAY": x.display, "XDG_CONFIG_HOME": config_home(1)})
    try:
        if not server.wait_for(":: waiting for client connection...", 30):
            skip("the shipped program: it did not start listening (port 81 taken meanwhile?)")
            return
        c = Client(81)
        x.move(500, 500)
        c.send("touchmove 5,-3")
        check(wait_until(lambda: x.pointer()[:2] == (505, 497)), "the shipped program on port 81 moves the pointer",
              x.pointer())
        c.close()
    finally:
        server.stop()
        x.stop()


def no_display():
    server, port = start_server_without_display()
    try:
        check(server.wait_for("!! synthetic input is off: no display ($DISPLAY is not set)\n"),
              "without a display the server says synthetic input is off", server.text)
        c = Client(port)
        c.send("touchmove 5,5, scroll 0,-120, zoom 120, down L, up L")
        c.send("touchmove 1,1")
        check(True, "without a display the server still acknowledges every batch")
        c.close()
        check(server.text.count("synthetic input is off") == 1, "it says so once", server.text)
    finally:
        server.stop()


def main():
    if not os.path.exists(Q_TEST_BIN):
        skip("no server program at " + Q_TEST_BIN)
        return summary()
    scenarios = {
        "motion_absolute": lambda: motion(1),
        "motion_direct": lambda: motion(0),
        "buttons": buttons_wheel_zoom_profile_raise,
        "openbox": raise_under_openbox,
        "monitors_absolute": lambda: two_monitors(1),
        "monitors_direct": lambda: two_monitors(0),
        "release": held_input_released_at_disconnect_and_exit,
        "no_display": no_display,
        "shipped": shipped_program,
    }
    chosen = sys.argv[1:] or list(scenarios)  # names on the command line run only those
    try:
        for name in chosen:
            scenario = scenarios[name]
            try:
                scenario()
            except Exception:  # one broken scenario must not hide the others
                check(False, "scenario ran to its end", traceback.format_exc())
    finally:
        for p in children:
            end_process(p)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
