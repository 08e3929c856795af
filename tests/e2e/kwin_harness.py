"""A virtual KWin (kwin_wayland --virtual) for end-to-end tests, with its session bus, the desktop
entry that lets the server use KWin's fake input, and a way to run the server under test as the
same user on the same bus.

KWin, its bus and the server must share one user (a session bus refuses every other one, root
included): all of them run as the unprivileged user 65534, each test's KWin in a runtime folder of
its own. Debian's kwin_wayland carries a file capability that a container may refuse ("Operation
not permitted"), so the harness runs a copy of the binary, which has none. Clients of the Wayland
socket (the recorder) may run as root."""
import json
import os
import shutil
import tempfile

from bus_session import AS_UNPRIVILEGED, UNPRIVILEGED, BusSession, session_environment, wait_until  # noqa: F401

KWIN = shutil.which("kwin_wayland") or "/usr/bin/kwin_wayland"
ENTRY = "q_velloro.desktop"


def kwin_available():
    return all(shutil.which(p) for p in ("kwin_wayland", "setpriv", "dbus-run-session", "dbus-send"))


ENTRY_SOURCE = os.path.join(os.environ.get("Q_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                            "packaging", ENTRY)


def desktop_entry(program):
    """The desktop entry that gives `program` KWin's fake input: the installed program's, with
    `program`'s real path instead."""
    with open(ENTRY_SOURCE) as f:
        text = f.read()
    return text.replace("Exec=/usr/bin/q_velloro", "Exec=" + os.path.realpath(program))


class KWin(BusSession):
    """kwin_wayland --virtual with `outputs` outputs of `size` side by side from (0, 0), the first
    the primary. With `entry_for` (a program's path) the desktop entry for it is written into the
    session's own XDG_DATA_HOME before KWin starts."""

    def __init__(self, size=(1280, 800), outputs=1, entry_for=None):
        self.runtime = tempfile.mkdtemp(prefix="qv_kwin_")
        data = os.path.join(self.runtime, "data")
        os.makedirs(os.path.join(data, "applications"))
        if entry_for:
            with open(os.path.join(data, "applications", ENTRY), "w") as f:
                f.write(desktop_entry(entry_for))
        binary = os.path.join(self.runtime, "kwin_wayland")
        shutil.copy(KWIN, binary)
        for root, dirs, files in os.walk(self.runtime):
            for name in dirs + files:
                os.chown(os.path.join(root, name), UNPRIVILEGED, UNPRIVILEGED)
        os.chown(self.runtime, UNPRIVILEGED, UNPRIVILEGED)
        os.chmod(self.runtime, 0o700)
        env = session_environment(self.runtime, XDG_DATA_HOME=data, XDG_CONFIG_HOME=os.path.join(self.runtime, "config"))
        program = [binary, "--virtual", "--width", str(size[0]), "--height", str(size[1]),
                   "--socket", self.display, "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"]
        if outputs > 1:
            program += ["--output-count", str(outputs)]
        self.start_session(program, env, "kwin.log")
        self.scripts = 0
        ready = wait_until(lambda: self.proc.poll() is not None or
                           (os.path.exists(os.path.join(self.runtime, self.display)) and self.has_name("org.kde.KWin")),
                           30)
        if not ready or self.proc.poll() is not None:
            self.stop()
            raise AssertionError("KWin did not start: " + self.log_text()[-2000:])

    def script(self, body):
        """Runs `body` as a KWin script; what it passes to report() (JSON), or None."""
        self.scripts += 1
        mark = "qv-report-%d " % self.scripts
        path = os.path.join(self.runtime, "probe-%d.js" % self.scripts)
        with open(path, "w") as f:
            f.write("function report(v) { print(%s + JSON.stringify(v)); }\n%s\n" % (json.dumps(mark), body))
        os.chown(path, UNPRIVILEGED, UNPRIVILEGED)
        name = "qv_probe_%d" % self.scripts
        self.send("--dest=org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.loadScript", "string:" + path,
                  "string:" + name)
        self.send("--dest=org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.start")

        def reported():
            for line in self.log_text().splitlines():
                at = line.find(mark)
                if at >= 0:
                    return line[at + len(mark):]
            return None
        text = wait_until(reported, 10)
        self.send("--dest=org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.unloadScript", "string:" + name)
        return json.loads(text) if text else None

    def windows(self):
        """The windows: dicts with pid, rect (x, y, width, height), focused."""
        got = self.script("""var l = workspace.clientList(), out = [];
for (var i = 0; i < l.length; ++i) { var g = l[i].frameGeometry;
  out.push({pid: l[i].pid, focused: l[i].active, rect: {x: g.x, y: g.y, width: g.width, height: g.height}}); }
report(out);""")
        return got or []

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

    def place(self, pid, x, y, width, height):
        """Moves the window of `pid` to (x, y) at that size."""
        self.script("""var l = workspace.clientList();
for (var i = 0; i < l.length; ++i) if (l[i].pid == %d) l[i].frameGeometry = {x: %d, y: %d, width: %d, height: %d};
report(1);""" % (pid, x, y, width, height))
        return wait_until(lambda: (self.window_of(pid) or {}).get("rect") ==
                          {"x": x, "y": y, "width": width, "height": height}, 10)
