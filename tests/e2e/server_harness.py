"""Starting the real server program for end-to-end tests, and reading its log as it comes."""
import os
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time

Q_BIN = os.environ.get("Q_BIN", "build/q_velloro")
Q_TEST_BIN = os.environ.get("Q_TEST_BIN", "build/tests/q_velloro_test")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server process; its standard output and error are collected by a thread."""

    def __init__(self, program=None, env=None, cwd=None, args=()):
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.cwd = cwd or tempfile.mkdtemp(prefix="qv_")
        self.proc = subprocess.Popen([program or Q_TEST_BIN, *args], cwd=self.cwd, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self._text = b""
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self._lock:
                self._text += chunk

    @property
    def text(self):
        with self._lock:
            return self._text.decode("utf-8", "replace")

    def wait_for(self, needle, timeout=20.0, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.text.count(needle) >= count:
                return True
            if self.proc.poll() is not None and self.text.count(needle) < count:
                time.sleep(0.1)
                return self.text.count(needle) >= count
            time.sleep(0.01)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server did not stop within %.0f s" % timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(2)


def upgrade_request(port, key="dGhlIHNhbXBsZSBub25jZQ=="):
    return ("GET /chat HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
            % (port, key)).encode()


def masked_text_frame(text):
    data = text.encode()
    assert len(data) < 126
    mask = b"\x11\x22\x33\x44"
    return bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def recv_until(sock, end, timeout=10.0):
    sock.settimeout(timeout)
    data = b""
    while end not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def ws_connect(port, timeout=10.0):
    """A raw RFC 6455 client: connects and upgrades; returns the socket."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(upgrade_request(port))
    response = recv_until(s, b"\r\n\r\n", timeout)
    assert response.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), response
    return s


def process_counts(pid):
    """Open descriptors and threads of a process, from /proc."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return fds, int(status["Threads"]), int(status["VmRSS"].split()[0])
