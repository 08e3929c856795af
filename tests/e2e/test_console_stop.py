# tests/e2e/test_console_stop.py -- the console in a real terminal (tmux): the title, keyboard mode
# while running, and every way to stop (Esc, q, Q, Ctrl+C, Ctrl+\, closing the terminal, SIGHUP,
# SIGTERM) ending the process with status 0 and the terminal's settings given back; other keys
# and a burst with the Esc beyond the first 128 keys do not stop it. Also: started in the
# background of a shell, and without a terminal at all.
#
# Runs each case against the console alone (a small driver built here from the console library)
# and against the server binary when it reaches its listener; the server runs in a network
# namespace of its own where it may, so that its fixed port 81 is free.
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

from server_harness import check, skip, summary

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("Q_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BINARY_DIR = os.environ.get("Q_BINARY_DIR", "")
Q_BIN = os.environ.get("Q_BIN", "")
PYTHON = "/usr/bin/python3"
TMUX = shutil.which("tmux")

# The server's line once its listener runs and main waits for the stop signal.
SERVER_READY = ":: waiting for client connection..."
START_TIMEOUT = 30.0
STOP_TIMEOUT = 20.0
# Longer than the console's wait for the rest of an escape sequence, many times over.
SETTLE = 1.5


def wait_for(predicate, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Pane:
    """One tmux server with one pane running `argv` under console_pane.py."""

    def __init__(self, argv, ready_text, ignore_hup=False):
        self.socket = "qcon-%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])
        self.state = tempfile.mkdtemp(prefix="qcon-")
        wrapper = [PYTHON, os.path.join(HERE, "console_pane.py"), self.state]
        if ignore_hup:
            wrapper.append("--ignore-hup")
        command = shlex.join(wrapper + list(argv))
        self.tmux("new-session", "-d", "-s", "main", "-x", "160", "-y", "50", command)
        self.pid = int(wait_for(lambda: self.read("pid"), START_TIMEOUT) or 0)
        self.wrapper = int(self.read("wrapper") or 0)
        self.tty = self.tmux("display", "-p", "-t", "main", "#{pane_tty}").strip()
        self.ready = bool(wait_for(lambda: ready_text in self.screen() or self.read("status"),
                                   START_TIMEOUT)) and ready_text in self.screen()

    def tmux(self, *args):
        result = subprocess.run([TMUX, "-L", self.socket, "-f", "/dev/null"] + list(args),
                                capture_output=True, text=True, timeout=30)
        return result.stdout

    def read(self, name):
        try:
            with open(os.path.join(self.state, name)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "main", "-S", "-200")

    def title(self):
        return self.tmux("display", "-p", "-t", "main", "#{pane_title}").strip()

    def send(self, *keys):
        self.tmux("send-keys", "-t", "main", *keys)

    def stty(self):
        result = subprocess.run(["stty", "-a", "-F", self.tty], capture_output=True, text=True)
        return result.stdout.split()

    def in_keyboard_mode(self):
        flags = self.stty()
        return "-icanon" in flags and "-echo" in flags

    def in_line_mode(self):
        flags = self.stty()
        return "icanon" in flags and "echo" in flags and "ixon" in flags

    def running(self):
        return self.read("status") is None

    def status(self):
        return wait_for(lambda: self.read("status"), STOP_TIMEOUT)

    def close(self):
        self.tmux("kill-server")
        for pid in (self.pid, self.wrapper):
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        shutil.rmtree(self.state, ignore_errors=True)


def build_driver(folder):
    """The console alone: console_init before main, a wait on the stop signal, exit(0)."""
    libs = [os.path.join(BINARY_DIR, "libq_console.a"), os.path.join(BINARY_DIR, "libq_platform.a")]
    if not all(os.path.exists(lib) for lib in libs):
        return None
    out = os.path.join(folder, "console_driver")
    # A sanitizer build's libraries need the same runtime (scripts/sanitize.sh sets the flags).
    sanitize = os.environ.get("Q_SANITIZE_FLAGS", "").split()
    subprocess.run(["g++", "-std=c++20", "-Wall", "-Wextra", "-I", SOURCE_DIR] + sanitize +
                   [os.path.join(HERE, "console_driver.cpp")] + libs + ["-lpthread", "-o", out],
                   check=True)
    return out


def own_network():
    """A network namespace for the server, when this account may make one."""
    try:
        ok = subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        ok = False
    return ["unshare", "-n"] if ok else []


def started(pane, name):
    check(pane.ready, "%s: started" % name)
    check(wait_for(pane.in_keyboard_mode, 5), "%s: terminal in keyboard mode (no line editing, no echo)" % name)
    return pane.ready


def stopped(pane, name, how):
    status = pane.status()
    check(status == "exit 0", "%s: %s ends it with status 0 (got %s)" % (name, how, status))
    if how not in ("closing the terminal", "closing the terminal without SIGHUP"):
        check(wait_for(pane.in_line_mode, 5), "%s: %s gives the terminal back its settings" % (name, how))


class ShellPane(Pane):
    """One tmux pane running an interactive shell, for job control."""

    def __init__(self):
        self.socket = "qcon-%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])
        self.state = tempfile.mkdtemp(prefix="qcon-")
        self.pid = self.wrapper = 0
        self.tmux("new-session", "-d", "-s", "main", "-x", "160", "-y", "50",
                  "env PS1='$ ' bash --norc --noprofile -i")
        self.tty = self.tmux("display", "-p", "-t", "main", "#{pane_tty}").strip()

    def run(self, line):
        self.tmux("send-keys", "-t", "main", "-l", line)
        self.tmux("send-keys", "-t", "main", "Enter")


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return None


def background_case(name, argv, ready_text):
    """Started in the background of a shell: it is not stopped, leaves the shell its keys, and
    takes the keys once brought to the foreground."""
    pane = ShellPane()
    try:
        pane.run(shlex.join(argv) + " & echo started-pid=$!")
        text = wait_for(lambda: "started-pid=" in pane.screen() and ready_text in pane.screen()
                        and pane.screen(), START_TIMEOUT)
        check(bool(text), "%s: starts in the background" % name)
        if not text:
            return
        pid = int(text.split("started-pid=")[-1].split()[0])
        pane.pid = pid
        time.sleep(SETTLE)
        check(process_state(pid) in ("S", "R"), "%s: not stopped in the background (state %s)" % (name, process_state(pid)))
        pane.run("echo typed-to-the-shell")
        check(wait_for(lambda: pane.screen().count("typed-to-the-shell") >= 2, 10),
              "%s: keys typed meanwhile reach the shell" % name)
        pane.run("fg; echo status=$?")
        time.sleep(SETTLE)
        pane.send("q")
        check(wait_for(lambda: "status=0" in pane.screen(), STOP_TIMEOUT),
              "%s: brought to the foreground, q ends it with status 0" % name)
    finally:
        pane.close()


def without_terminal_case(name, argv, ready_text):
    """Standard streams that are not a terminal: no title escape, and SIGTERM stops it as the
    keys do, with status 0."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out = b""
        end = time.monotonic() + START_TIMEOUT
        while ready_text.encode() not in out and time.monotonic() < end:
            chunk = proc.stdout.read1(65536)
            if not chunk:
                break
            out += chunk
        check(ready_text.encode() in out, "%s without a terminal: started" % name)
        proc.send_signal(signal.SIGTERM)
        rest, _ = proc.communicate(timeout=STOP_TIMEOUT)
        out += rest
        check(b"\x1b]" not in out, "%s without a terminal: no title escape in its output" % name)
        check(proc.returncode == 0,
              "%s without a terminal: SIGTERM ends it with status 0 (got %s)" % (name, proc.returncode))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def run_cases(name, argv, ready_text):
    background_case(name, argv, ready_text)
    without_terminal_case(name, argv, ready_text)

    stops = [
        ("Esc", lambda p: p.send("Escape")),
        ("q", lambda p: p.send("q")),
        ("Q", lambda p: p.send("Q")),
        ("Ctrl+C", lambda p: p.send("C-c")),
        ("Ctrl+\\", lambda p: p.send("C-\\")),
        ("SIGTERM", lambda p: os.kill(p.pid, signal.SIGTERM)),
        ("SIGHUP", lambda p: os.kill(p.pid, signal.SIGHUP)),
    ]
    for how, stop in stops:
        pane = Pane(argv, ready_text)
        try:
            if started(pane, name):
                if how == "Esc":
                    check(pane.title() == "q_velloro", "%s: terminal title is q_velloro (got %r)" % (name, pane.title()))
                stop(pane)
                stopped(pane, name, how)
        finally:
            pane.close()

    # Closing the terminal: with the SIGHUP it brings, and with the hang-up of the input alone.
    for ignore_hup, how in ((False, "closing the terminal"), (True, "closing the terminal without SIGHUP")):
        pane = Pane(argv, ready_text, ignore_hup=ignore_hup)
        try:
            if started(pane, name):
                pane.tmux("kill-pane", "-t", "main")
                stopped(pane, name, how)
        finally:
            pane.close()

    # Keys that are not Esc or Q, escape sequences among them, do not stop it; q afterwards does.
    pane = Pane(argv, ready_text)
    try:
        if started(pane, name):
            for keys in (["Up", "Down", "Left", "Right"], ["Home", "End", "PageUp", "F1", "F12"],
                         ["a", "x", "Enter", "Space", "Tab", "BSpace"], ["M-Up", "C-Left", "C-s", "C-z"],
                         ["-l", "é€"]):
                pane.send(*keys)
                time.sleep(SETTLE)
                check(pane.running(), "%s: %s do not stop it" % (name, " ".join(keys)))
            pane.send("q")
            stopped(pane, name, "q after other keys")
    finally:
        pane.close()

    # One read takes 128 keys: an Esc as the 128th stops, one beyond is discarded with the burst,
    # and the next Esc stops.
    for before, stops_it in ((127, True), (128, False), (200, False)):
        pane = Pane(argv, ready_text)
        try:
            if started(pane, name):
                pane.send(*(["a"] * before + ["Escape"]))
                if stops_it:
                    stopped(pane, name, "Esc after %d keys in one burst" % before)
                else:
                    time.sleep(SETTLE)
                    check(pane.running(), "%s: Esc after %d keys in one burst is discarded" % (name, before))
                    pane.send("Escape")
                    stopped(pane, name, "the next Esc after a discarded burst")
        finally:
            pane.close()


def main():
    if not TMUX:
        check(False, "tmux is there to run the terminal (apt-get install tmux)")
        return summary()
    folder = tempfile.mkdtemp(prefix="qcon-build-")
    try:
        driver = build_driver(folder)
        if driver:
            print("console driver")
            run_cases("console driver", [driver], ":: console driver ready")
        else:
            skip("console driver: libraries not built in %r" % BINARY_DIR)

        if Q_BIN and os.path.exists(Q_BIN):
            argv = own_network() + [Q_BIN]
            probe = Pane(argv, SERVER_READY)
            serving = probe.ready and probe.running()
            probe.close()
            if serving:
                print("server binary")
                run_cases("q_velloro", argv, SERVER_READY)
            else:
                skip("server binary: does not reach its listener here (port 81 taken, or no right to bind it)")
        else:
            skip("server binary: not built (%r)" % Q_BIN)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
