"""How the server ends, as a table of rows: each of SIGTERM, SIGINT, SIGQUIT and SIGHUP without a
terminal (input from /dev/null, output to a file; started directly and in a session of its own, as
a service manager starts it), in a terminal's foreground and in its background (an interactive
shell in tmux), and the q key and SIGTERM with the output piped through `tee`. In every row a
client holds the left button down on an Xvfb of the test's own; the server must end with status 0
and the button must be up afterwards."""
import ctypes
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (OK_FRAME, Q_TEST_BIN, Xvfb, check, free_port, masked_text_frame,  # noqa: E402
                            recv_until, summary, ws_connect)

READY = ":: waiting for client connection..."
SIGNALS = [("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT), ("SIGQUIT", signal.SIGQUIT),
           ("SIGHUP", signal.SIGHUP)]
TMUX = shutil.which("tmux")
LIMIT = 30.0
BUTTON_1 = 0x100


def wait_for(predicate, timeout=LIMIT, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Pointer:
    """XQueryPointer on a display: the state of its buttons."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.d = self.x.XOpenDisplay(display.encode())
        assert self.d, "cannot open " + display

    def buttons(self):
        root = self.x.XDefaultRootWindow(self.d)
        w1, w2 = ctypes.c_ulong(), ctypes.c_ulong()
        i = [ctypes.c_int() for _ in range(4)]
        mask = ctypes.c_uint()
        self.x.XQueryPointer(self.d, root, ctypes.byref(w1), ctypes.byref(w2), *[ctypes.byref(v) for v in i],
                             ctypes.byref(mask))
        return mask.value & 0x1F00


def hold_button(port, pointer):
    """A client presses the left button and keeps its connection; True once X shows it down."""
    s = ws_connect(port)
    s.sendall(masked_text_frame("down L"))
    got = recv_until(s, OK_FRAME, LIMIT)
    return s, OK_FRAME in got and bool(wait_for(lambda: pointer.buttons() & BUTTON_1, 10))


def server_command(port, display):
    return ["env", "DISPLAY=" + display, "Q_TEST_PORT=%d" % port, Q_TEST_BIN]


def row(what, status, pointer, held):
    check(held, "%s: the client's left button is down before the stop" % what)
    check(status == 0, "%s: status 0 (got %s)" % (what, status))
    check(wait_for(lambda: pointer.buttons() == 0, 10) or pointer.buttons() == 0,
          "%s: the left button is up afterwards" % what)


def without_terminal(display, pointer, own_session):
    where = "without a terminal" + (", in a session of its own" if own_session else "")
    for name, sig in SIGNALS:
        port = free_port()
        log = tempfile.NamedTemporaryFile(prefix="qv_stop_", suffix=".log", delete=False)
        proc = subprocess.Popen(server_command(port, display), stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=own_session)
        try:
            ready = wait_for(lambda: READY in open(log.name, errors="replace").read())
            held = False
            if ready:
                client, held = hold_button(port, pointer)
            proc.send_signal(sig)
            try:
                status = proc.wait(LIMIT)
            except subprocess.TimeoutExpired:
                status = "still running"
            row("%s: %s" % (where, name), status if ready else "not started", pointer, held)
            if ready:
                client.close()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.unlink(log.name)


class Shell:
    """An interactive shell in a tmux pane of its own, for the foreground and background rows."""

    def __init__(self):
        self.socket = "qstop-%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])
        self.tmux("new-session", "-d", "-s", "main", "-x", "200", "-y", "50", "env PS1='$ ' bash --norc --noprofile -i")

    def tmux(self, *args):
        return subprocess.run([TMUX, "-L", self.socket, "-f", "/dev/null"] + list(args), capture_output=True,
                              text=True, timeout=30).stdout

    def run(self, line):
        self.tmux("send-keys", "-t", "main", "-l", line)
        self.tmux("send-keys", "-t", "main", "Enter")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "main", "-S", "-500")

    def value(self, name):
        """The last `name=<value>` on the screen."""
        text = self.screen()
        at = text.rfind(name + "=")
        if at < 0:
            return None
        rest = text[at + len(name) + 1:].split()
        return rest[0] if rest else None

    def in_keyboard_mode(self):
        tty = self.tmux("display", "-p", "-t", "main", "#{pane_tty}").strip()
        flags = subprocess.run(["stty", "-a", "-F", tty], capture_output=True, text=True).stdout.split()
        return "-icanon" in flags and "-echo" in flags

    def close(self):
        self.tmux("kill-server")


def in_terminal(display, pointer, how, stop):
    """One row in a tmux shell. `how`: foreground, background or tee; `stop(shell, pid)`."""
    port = free_port()
    shell = Shell()
    pid = None
    try:
        # The shell's own process becomes the server (exec), so that its pid is known before it
        # starts; the marker words are split so that the typed line itself does not match.
        start = "echo pi''d=$$; exec " + shlex.join(server_command(port, display))
        if how == "foreground":
            shell.run("bash -c %s; echo st''atus=$?" % shlex.quote(start))
        elif how == "tee":
            shell.run("bash -c %s | tee /dev/null; echo st''atus=${PIPESTATUS[0]}" % shlex.quote(start))
        else:
            shell.run("bash -c %s & sleep 0" % shlex.quote(start))
        ready = wait_for(lambda: READY in shell.screen() and shell.value("pid"))
        held = False
        if ready:
            pid = int(shell.value("pid"))
            client, held = hold_button(port, pointer)
            if stop is by_key:
                # The watch discards keys typed before it starts; it runs once the terminal is in
                # keyboard mode.
                check(bool(wait_for(shell.in_keyboard_mode)), "in a terminal, %s: keyboard mode" % how)
            stop(shell, pid)
            if how == "background":
                shell.run("wait %d; echo st''atus=$?" % pid)
        status = wait_for(lambda: shell.value("status"))
        row("in a terminal, %s: %s" % (how, stop.__doc__), int(status) if status else "no status", pointer, held)
        if ready:
            client.close()
    finally:
        shell.close()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def by_signal(sig):
    def stop(shell, pid):
        os.kill(pid, sig)
    stop.__doc__ = signal.Signals(sig).name
    return stop


def by_key(shell, pid):
    """the q key"""
    shell.tmux("send-keys", "-t", "main", "q")


def main():
    if not TMUX:
        print("tmux is missing (apt-get install tmux)")
        return 1
    with Xvfb() as x:
        pointer = Pointer(x.display)
        without_terminal(x.display, pointer, own_session=False)
        without_terminal(x.display, pointer, own_session=True)
        for how in ("foreground", "background"):
            for _, sig in SIGNALS:
                in_terminal(x.display, pointer, how, by_signal(sig))
        in_terminal(x.display, pointer, "tee", by_key)
        in_terminal(x.display, pointer, "tee", by_signal(signal.SIGTERM))
    return summary()


if __name__ == "__main__":
    sys.exit(main())
