"""A headless sway for end-to-end tests, and the recorder window (tests/wayland/recorder.c) that
writes down the input it receives.

Sway refuses to run as root, so it runs as the unprivileged user 65534 in a session bus of its own
(setpriv + dbus-run-session), with its own XDG_RUNTIME_DIR; clients of the tests, running as root,
can connect to its sockets. Xwayland stays off: it would take the first free X display number,
which other tests may be about to use."""
import glob
import json
import os
import shutil
import subprocess
import tempfile

from process_group import end_group, end_process
from server_harness import wait_until

UNPRIVILEGED = 65534  # nobody
RECORDER = os.environ.get("Q_WAYLAND_RECORDER", "build/tests/wayland_recorder")

# Tiled windows without borders or title bars: a window's surface starts at its container's corner.
# The pointer gives no focus; only the server's raise (or a click) does; a focus change never
# moves the pointer.
BASE_CONFIG = """xwayland disable
default_border none
default_floating_border none
focus_follows_mouse no
mouse_warping none
focus_on_window_activation focus
"""


def typed(lines):
    """The text the recorder's sym lines make."""
    return b"".join(bytes.fromhex(line.split(" ")[2]) for line in lines
                    if line.startswith("sym ") and line.split(" ")[2] != "-").decode("utf-8", "replace")


def sway_available():
    return all(shutil.which(p) for p in ("sway", "swaymsg", "setpriv", "dbus-run-session"))


class Sway:
    """One headless sway with one output HEADLESS-1 of `size` at `position` of the layout, and
    `extra_config` lines. `env` is what a client needs to reach it."""

    def __init__(self, size="1920x1080", position=(0, 0), extra_config=""):
        self.runtime = tempfile.mkdtemp(prefix="qv_sway_")
        os.chown(self.runtime, UNPRIVILEGED, UNPRIVILEGED)
        os.chmod(self.runtime, 0o700)
        config = os.path.join(self.runtime, "config")
        with open(config, "w") as f:
            f.write(BASE_CONFIG + "output HEADLESS-1 mode %s position %d %d\n" % (size, *position) + extra_config)
        os.chown(config, UNPRIVILEGED, UNPRIVILEGED)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK")}
        env.update(XDG_RUNTIME_DIR=self.runtime, HOME=self.runtime, WLR_BACKENDS="headless",
                   WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
        self.log = open(os.path.join(self.runtime, "sway.log"), "w")
        self.proc = subprocess.Popen(["setpriv", "--reuid=%d" % UNPRIVILEGED, "--regid=%d" % UNPRIVILEGED,
                                      "--clear-groups", "dbus-run-session", "--", "sway", "-c", config],
                                     env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                     start_new_session=True)
        ok = wait_until(lambda: self._sockets() or self.proc.poll() is not None, 30)
        if not ok or self.proc.poll() is not None:
            self.stop()
            raise AssertionError("sway did not start: " + self.log_text()[-2000:])
        wayland, ipc = self._sockets()
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, WAYLAND_DISPLAY=wayland, SWAYSOCK=ipc)
        self.env.pop("DISPLAY", None)
        # Ready once it answers on its IPC socket.
        if not wait_until(lambda: self.outputs(), 30):
            self.stop()
            raise AssertionError("sway does not answer: " + self.log_text()[-2000:])

    def _sockets(self):
        wayland = [os.path.basename(p) for p in glob.glob(os.path.join(self.runtime, "wayland-*"))
                   if not p.endswith(".lock")]
        ipc = glob.glob(os.path.join(self.runtime, "sway-ipc.*.sock"))
        return (wayland[0], ipc[0]) if wayland and ipc else None

    def log_text(self):
        try:
            with open(os.path.join(self.runtime, "sway.log")) as f:
                return f.read()
        except OSError:
            return ""

    def msg(self, *args):
        """swaymsg with `args`: its output, parsed when it is JSON."""
        r = subprocess.run(["swaymsg", *args], env=self.env, capture_output=True, text=True, timeout=20)
        try:
            return json.loads(r.stdout)
        except ValueError:
            return r.stdout

    def outputs(self):
        out = self.msg("-r", "-t", "get_outputs")
        return out if isinstance(out, list) else []

    def add_output(self, position, size="1920x1080"):
        """Another headless output of `size` at `position` (x, y) of the layout; its name."""
        before = {o["name"] for o in self.outputs()}
        self.msg("create_output")
        new = wait_until(lambda: [o["name"] for o in self.outputs() if o["name"] not in before], 10)
        assert new, "no new output"
        name = new[0]
        self.msg("output", name, "mode", size, "position", str(position[0]), str(position[1]))
        wait_until(lambda: any(o["name"] == name and (o["rect"]["x"], o["rect"]["y"]) == tuple(position)
                               for o in self.outputs()), 10)
        return name

    def windows(self):
        """The views of the tree: dicts with id, pid, app_id, rect, focused, visible."""
        found = []

        def walk(node):
            if node.get("pid") and node.get("type") in ("con", "floating_con"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        tree = self.msg("-r", "-t", "get_tree")
        if isinstance(tree, dict):
            walk(tree)
        return found

    def window_of(self, pid):
        for w in self.windows():
            if w["pid"] == pid:
                return w
        return None

    def focused_pid(self):
        for w in self.windows():
            if w.get("focused"):
                return w["pid"]
        return 0

    def stop(self):
        if self.log.closed:
            return
        if self.proc.poll() is None:
            if getattr(self, "env", None):
                subprocess.run(["swaymsg", "exit"], env=self.env, capture_output=True, timeout=20)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        # What is left of the session (its bus, sway itself) is in the group the start made.
        end_group(self.proc)
        self.log.close()
        shutil.rmtree(self.runtime, ignore_errors=True)


def wait_tiled(*recorders, timeout=20):
    """Every recorder's frame fills its tile: until then, surface coordinates are not the layout's
    minus the tile's corner. Opening a window resizes the others: wait after the last one."""
    return wait_until(lambda: all(r.tiled() for r in recorders), timeout)


class Recorder:
    """One recorder window on `sway`, run from `binary` (a copy of the recorder where a profile
    needs one), its lines read back from its log."""

    def __init__(self, sway, app_id="q-recorder", binary=None, size=None):
        fd, self.path = tempfile.mkstemp(prefix="qv_rec_", suffix=".txt")
        os.close(fd)
        argv = [binary or RECORDER, self.path, app_id] + ([str(size[0]), str(size[1])] if size else [])
        self.proc = subprocess.Popen(argv, env=sway.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.seen = 0
        assert wait_until(lambda: self.find("ready"), 20), "the recorder did not start: " + self.text()
        self.pid = self.proc.pid
        self.sway = sway

    def text(self):
        with open(self.path) as f:
            return f.read()

    def lines(self):
        # A line counts once it is complete.
        return self.text().split("\n")[:-1]

    def find(self, prefix):
        return [line for line in self.lines() if line.startswith(prefix)]

    def new_lines(self, until=None, timeout=10.0, kinds=None):
        """The lines since the last call. With `until` (a predicate over them) waits for it first;
        `kinds` keeps only lines whose first word is one of them."""
        def fresh():
            got = self.lines()[self.seen:]
            return [line for line in got if not kinds or line.split(" ", 1)[0] in kinds]
        if until:
            wait_until(lambda: until(fresh()), timeout)
        got = fresh()
        self.seen = len(self.lines())
        return got

    def rect(self):
        """The window's rectangle in the layout (x, y, width, height)."""
        w = wait_until(lambda: self.sway.window_of(self.pid), 10)
        r = w["rect"]
        return r["x"], r["y"], r["width"], r["height"]

    def last_position(self):
        """The pointer's last position on the window (surface coordinates); None after it left."""
        for line in reversed(self.lines()):
            word = line.split(" ")
            if word[0] in ("motion", "enter"):
                return float(word[1]), float(word[2])
            if word[0] == "leave":
                return None
        return None

    def shows_at(self, x, y, timeout=10):
        """The window's last pointer position becomes the layout point (x, y)."""
        rx, ry, _, _ = self.rect()
        return wait_until(lambda: self.last_position() == (x - rx, y - ry), timeout)

    def pressed(self, *kinds):
        """What the window saw pressed and not released, of the kinds named ("button", "key"),
        as "button 0x110" or "key 29"."""
        down = set()
        for line in self.lines():
            word = line.split(" ")
            if word[0] in kinds and len(word) >= 3:
                (down.add if word[2] == "down" else down.discard)(word[0] + " " + word[1])
        return down

    def tiled(self):
        """Its frame fills its place in the layout (a smaller one is shown centred in it)."""
        x, y, w, h = self.rect()
        sizes = self.find("size ")
        return bool(sizes) and sizes[-1] == "size %d %d" % (w, h)

    def stop(self):
        end_process(self.proc)
        try:
            os.unlink(self.path)
        except OSError:
            pass
