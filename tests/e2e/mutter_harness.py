"""A headless mutter for end-to-end tests, with the session bus and PipeWire it needs, and a way to
run the server under test as the same user on the same bus.

A session bus refuses every other user (root included), and mutter, its bus, PipeWire and the
server must share one: all of them run as the unprivileged user 65534, each test's in a runtime
folder of its own. Clients of the Wayland socket (the recorder) may run as root."""
import os
import shutil
import tempfile

from bus_session import AS_UNPRIVILEGED, UNPRIVILEGED, BusSession, session_environment, wait_until  # noqa: F401

REMOTE_DESKTOP = "org.gnome.Mutter.RemoteDesktop"


def mutter_available():
    return all(shutil.which(p) for p in ("mutter", "pipewire", "setpriv", "dbus-run-session", "dbus-send"))


def private_folder(prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    os.chown(path, UNPRIVILEGED, UNPRIVILEGED)
    os.chmod(path, 0o700)
    return path


class Mutter(BusSession):
    """mutter --headless with one virtual monitor per entry of `monitors` ("WxH"), laid out left
    to right from (0, 0), the first primary. `mutter_on_bus` False starts the session bus alone
    (a Wayland session whose bus has no mutter)."""

    def __init__(self, monitors=("1280x800",), pipewire=True, mutter_on_bus=True):
        self.runtime = private_folder("qv_mutter_")
        # PipeWire: mutter's screen cast needs it for absolute motion.
        env = session_environment(self.runtime, Q_PIPEWIRE="1" if pipewire else "0")
        if mutter_on_bus:
            program = ["mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=" + self.display]
            for m in monitors:
                program += ["--virtual-monitor", m]
        else:
            program = ["sleep", "infinity"]
        self.start_session(program, env, "mutter.log")
        ready = [lambda: self.proc.poll() is None]
        if mutter_on_bus:
            ready += [lambda: os.path.exists(os.path.join(self.runtime, self.display)),
                      lambda: self.has_name(REMOTE_DESKTOP)]
        if pipewire:
            ready.append(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")))
        if not wait_until(lambda: all(r() for r in ready), 30):
            self.stop()
            raise AssertionError("mutter did not start: " + self.log_text()[-2000:])
