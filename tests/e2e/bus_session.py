"""A desktop session for end-to-end tests: a compositor started inside a session bus of its own,
all of it as the unprivileged user 65534 (a session bus refuses every other user, root included),
in a runtime folder of its own, and ended as one process group."""
import os
import shutil
import subprocess
import tempfile

from process_group import end_group
from server_harness import Q_TEST_BIN, Server, free_port, wait_until

UNPRIVILEGED = 65534  # nobody
AS_UNPRIVILEGED = ["setpriv", "--reuid=%d" % UNPRIVILEGED, "--regid=%d" % UNPRIVILEGED, "--clear-groups"]
DISPLAY = "wayland-q"

# Runs inside dbus-run-session: notes the bus's address, starts PipeWire when asked to, then
# becomes the compositor.
LAUNCHER = """echo "$DBUS_SESSION_BUS_ADDRESS" > "$XDG_RUNTIME_DIR/bus-address.tmp"
mv "$XDG_RUNTIME_DIR/bus-address.tmp" "$XDG_RUNTIME_DIR/bus-address"
if [ "$Q_PIPEWIRE" = 1 ]; then pipewire >"$XDG_RUNTIME_DIR/pipewire.log" 2>&1 & fi
exec "$@"
"""


def session_environment(runtime, **more):
    """The environment of a session in `runtime`: none of the caller's display or bus."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update(XDG_RUNTIME_DIR=runtime, HOME=runtime, **more)
    return env


class BusSession:
    """The part every compositor's harness shares; `runtime` is set (owned by UNPRIVILEGED, mode
    0700) before start_session."""
    display = DISPLAY

    def start_session(self, program, env, log_name):
        """Starts `program` inside its session bus; waits for the bus (30 s at most)."""
        self.log_path = os.path.join(self.runtime, log_name)
        self.log = open(self.log_path, "w")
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

    def start_server(self, extra_env=None):
        """The test server as the session's own user, on its bus, with a configuration
        folder of its own; with its port. Another program may take the free port before the
        server binds it: then again on another."""
        config = tempfile.mkdtemp(prefix="qv_cfg_")
        os.chmod(config, 0o755)
        for _ in range(5):
            port = free_port()
            env = dict(self.session_env, Q_TEST_PORT=str(port), XDG_CONFIG_HOME=config, HOME=config,
                       Q_VELLORO_DESKTOP="")
            env.update(extra_env or {})
            server = Server(program="setpriv", args=AS_UNPRIVILEGED[1:] + [os.path.realpath(Q_TEST_BIN)], env=env)
            if server.wait_for(":: waiting for client connection...", 60):
                return server, port
            server.stop()
            if "Address already in use" not in server.text:
                break
        raise AssertionError(server.text)

    def send(self, *args):
        """dbus-send on the session's bus, as its user; the reply printed."""
        r = subprocess.run(AS_UNPRIVILEGED + ["dbus-send", "--bus=" + self.bus, "--print-reply"] + list(args),
                           capture_output=True, text=True, timeout=20)
        return r.stdout

    def has_name(self, name):
        return "boolean true" in self.send("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.NameHasOwner", "string:" + name)

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.log.closed:
            return
        # The session (its bus, the compositor, PipeWire) is in the group the start made, and all
        # of it ends, also when the session's own process has ended already.
        end_group(self.proc)
        self.log.close()
        shutil.rmtree(self.runtime, ignore_errors=True)
