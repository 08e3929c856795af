"""A headless mutter for end-to-end tests, with the session bus and PipeWire it needs, and a way to
run the server under test as the same user on the same bus.

A session bus refuses every other user (root included), and mutter, its bus, PipeWire and the
server must share one: all of them run as the unprivileged user 65534, each test's in a runtime
folder of its own. Clients of the Wayland socket (the recorder) may run as root."""
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time

from process_group import end_group

UNPRIVILEGED = 65534  # nobody
AS_UNPRIVILEGED = ["setpriv", "--reuid=%d" % UNPRIVILEGED, "--regid=%d" % UNPRIVILEGED, "--clear-groups"]
REMOTE_DESKTOP = "org.gnome.Mutter.RemoteDesktop"

# Runs inside dbus-run-session: notes the bus's address, starts PipeWire when asked to (mutter's
# screen cast needs it for absolute motion), then becomes mutter.
LAUNCHER = """echo "$DBUS_SESSION_BUS_ADDRESS" > "$XDG_RUNTIME_DIR/bus-address.tmp"
mv "$XDG_RUNTIME_DIR/bus-address.tmp" "$XDG_RUNTIME_DIR/bus-address"
if [ "$Q_PIPEWIRE" = 1 ]; then pipewire >"$XDG_RUNTIME_DIR/pipewire.log" 2>&1 & fi
exec "$@"
"""


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.02)


def mutter_available():
    return all(shutil.which(p) for p in ("mutter", "pipewire", "setpriv", "dbus-run-session", "dbus-send"))


def private_folder(prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    os.chown(path, UNPRIVILEGED, UNPRIVILEGED)
    os.chmod(path, 0o700)
    return path


class Mutter:
    """mutter --headless with one virtual monitor per entry of `monitors` ("WxH"), laid out left
    to right from (0, 0), the first primary. `mutter_on_bus` False starts the session bus alone
    (a Wayland session whose bus has no mutter)."""

    def __init__(self, monitors=("1280x800",), pipewire=True, mutter_on_bus=True):
        self.runtime = private_folder("qv_mutter_")
        self.display = "wayland-q"
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(XDG_RUNTIME_DIR=self.runtime, HOME=self.runtime, Q_PIPEWIRE="1" if pipewire else "0")
        if mutter_on_bus:
            program = ["mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=" + self.display]
            for m in monitors:
                program += ["--virtual-monitor", m]
        else:
            program = ["sleep", "infinity"]
        self.log = open(os.path.join(self.runtime, "mutter.log"), "w")
        self.proc = subprocess.Popen(AS_UNPRIVILEGED + ["dbus-run-session", "--", "sh", "-c", LAUNCHER, "sh"] + program,
                                     env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                     start_new_session=True)
        address_file = os.path.join(self.runtime, "bus-address")
        if not wait_until(lambda: os.path.exists(address_file) or self.proc.poll() is not None, 30) \
                or self.proc.poll() is not None:
            self.stop()
            raise AssertionError("the session bus did not start: " + self.log_text())
        with open(address_file) as f:
            self.bus = f.read().strip()
        # What a program of the session sees: its runtime folder, the bus, the Wayland socket.
        self.session_env = {"XDG_RUNTIME_DIR": self.runtime, "DBUS_SESSION_BUS_ADDRESS": self.bus,
                            "WAYLAND_DISPLAY": self.display}
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, WAYLAND_DISPLAY=self.display)
        self.env.pop("DISPLAY", None)
        ready = [lambda: self.proc.poll() is None]
        if mutter_on_bus:
            ready += [lambda: os.path.exists(os.path.join(self.runtime, self.display)),
                      lambda: self.has_name(REMOTE_DESKTOP)]
        if pipewire:
            ready.append(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")))
        if not wait_until(lambda: all(r() for r in ready), 30):
            self.stop()
            raise AssertionError("mutter did not start: " + self.log_text()[-2000:])

    def has_name(self, name):
        r = subprocess.run(AS_UNPRIVILEGED + ["dbus-send", "--bus=" + self.bus, "--print-reply",
                                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                           capture_output=True, text=True, timeout=20)
        return "boolean true" in r.stdout

    def log_text(self):
        try:
            with open(os.path.join(self.runtime, "mutter.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.log.closed:
            return
        # The session (its bus, PipeWire, mutter) is in the group the start made, and all of it
        # ends, also when the session's own process has ended already.
        end_group(self.proc)
        self.log.close()
        shutil.rmtree(self.runtime, ignore_errors=True)
