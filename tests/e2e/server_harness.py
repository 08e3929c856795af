"""Starting the real server program for end-to-end tests, and reading its log as it comes."""
import os
import random
import shlex
import signal
import socket
import subprocess
import tempfile
import struct
import threading
import time

from process_group import end_process

# One script's checks: each prints its line, and the script ends with summary()'s status.
passed = []
failures = []
skipped = []
# The status of a script that could not run a case (and failed none): CTest reports the script as
# skipped (SKIP_RETURN_CODE), never as passed.
SKIP_CODE = 77


def check(condition, what, detail=""):
    """Prints the check; a failed one is kept by name and shows the end of `detail`."""
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    (passed if condition else failures).append(what)
    if not condition and detail:
        print(str(detail)[-3000:], flush=True)


def skip(reason):
    """A case that cannot run here (a port taken, a program missing): said, and counted."""
    print("skip " + reason, flush=True)
    skipped.append(reason)


def summary():
    """Prints the counts; the script's exit status: 1 when a check failed, else SKIP_CODE when a
    case was skipped, else 0."""
    print("%d passed, %d failed%s" % (len(passed), len(failures), ", %d skipped" % len(skipped) if skipped else ""))
    if failures:
        return 1
    return SKIP_CODE if skipped else 0


def input_off_line(text):
    """The start-up line that says synthetic input is off, with the reason of each backend tried."""
    return next((line for line in text.splitlines() if "!! synthetic input is off: " in line), "")


def keep_log_if_failed(server):
    """After a failed check, the server's log goes to the file Q_DEBUG_LOG names, if any."""
    if failures and os.environ.get("Q_DEBUG_LOG"):
        with open(os.environ["Q_DEBUG_LOG"], "w") as f:
            f.write(server.text)


Q_BIN = os.environ.get("Q_BIN", "build/q_velloro")
Q_TEST_BIN = os.environ.get("Q_TEST_BIN", "build/tests/q_velloro_test")
# A command that runs the programs, such as Wine for the Windows build (empty: run them directly).
RUN_PREFIX = shlex.split(os.environ.get("Q_RUN_PREFIX", ""))


# Ports for test servers come from below the kernel's ephemeral range (32768 and up on Linux):
# a port the kernel hands out for port 0 is also what it gives the outgoing connections of other
# tests running at once, which then took it before the server's bind.
TEST_PORTS = (20000, 32767)


def free_port():
    """A port nobody listens on now, chosen at random among TEST_PORTS so that tests running at
    once rarely pick the same one."""
    pick = random.SystemRandom()
    for _ in range(200):
        port = pick.randint(*TEST_PORTS)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server process; its standard output and error are collected by a thread."""

    def __init__(self, program=None, env=None, cwd=None, args=()):
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.cwd = cwd or tempfile.mkdtemp(prefix="qv_")
        self.proc = subprocess.Popen([*RUN_PREFIX, program or Q_TEST_BIN, *args], cwd=self.cwd, env=self.env,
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

    def output_complete(self, timeout=60.0):
        """Once the process has ended: waits until all it wrote has been read."""
        self._reader.join(timeout)

    @property
    def text(self):
        with self._lock:
            return self._text.decode("utf-8", "replace")

    def wait_for(self, needle, timeout=20.0, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.text.count(needle) >= count:
                return True
            if self.proc.poll() is not None:
                self.output_complete()  # the rest of its output, up to the end of the pipe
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


def wait_until(predicate, timeout=10.0):
    """The predicate's value once it is true, or at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.02)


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


def loopback_queue(local_port, remote_port):
    """The receive queue of the loopback connection from `local_port` to `remote_port`, from
    /proc/net/tcp; found by both ends, since a closed connection may still hold the local port."""
    local, remote = ("%08X:%04X" % (0x0100007F, p) for p in (local_port, remote_port))
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            row = line.split()
            if row[1] == local and row[2] == remote:
                return int(row[4].split(":")[1], 16)
    return 0


def unread_by_server(sock):
    """The bytes this client sent on `sock` that the server has not read yet: its socket's receive
    queue on loopback (0 too once the server has closed its end)."""
    try:
        server_port = sock.getpeername()[1]
    except OSError:  # the server has reset the connection already: nothing is left unread
        return 0
    return loopback_queue(server_port, sock.getsockname()[1])


def taken_in(sock, timeout=20.0):
    """Waits until the server has read everything this client sent on `sock` or has closed its
    end. Whether it has is not checked: the caller only wants the server to be past those bytes
    when what follows (a reset, say) comes."""
    deadline = time.monotonic() + timeout
    while unread_by_server(sock) and time.monotonic() < deadline:
        time.sleep(0.005)


def process_counts(pid):
    """Open descriptors and threads of a process, from /proc."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return fds, int(status["Threads"]), int(status["VmRSS"].split()[0])


def resting_counts(server, port, timeout=60.0):
    """process_counts of the server once its start-up is over. The page's addresses are looked up
    after the "waiting" line, over a socket of their own, and the slots accept only then: a
    connection that the server takes and ends (a SYN and a fin line) shows that it is over."""
    deadline = time.monotonic() + timeout
    probe = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    mine = probe.getsockname()[1]
    while mine not in syn_counts(server.text) and time.monotonic() < deadline:
        time.sleep(0.01)
    probe.close()  # nothing sent: the server closes it silently
    while len(fin_counts(server.text)) < server.text.count(":: SYN from ") and time.monotonic() < deadline:
        time.sleep(0.01)
    return process_counts(server.proc.pid)


# For the load and fault tests: a display to read the pointer back from, clients that reset,
# acknowledgements counted, a certificate for TLS, and the connection count from the log.

OK_FRAME = b"\x81\x04OK\r\n"


class Xvfb:
    """An X server on a free display number, started and stopped by its pid."""

    def __init__(self, size="1280x1024x24"):
        self.number = None
        for n in range(140, 400):
            if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
                self.number = n
                break
        self.display = ":%d" % self.number
        self.proc = subprocess.Popen(["Xvfb", self.display, "-screen", "0", size, "-noreset", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists("/tmp/.X11-unix/X%d" % self.number):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("Xvfb did not start on %s" % self.display)
            time.sleep(0.05)

    def pointer(self):
        out = subprocess.run(["xdotool", "getmouselocation"], capture_output=True, text=True, timeout=10,
                             env=dict(os.environ, DISPLAY=self.display)).stdout
        fields = dict(part.split(":") for part in out.split() if ":" in part)
        return int(fields["x"]), int(fields["y"])

    def move_pointer(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], timeout=10,
                       env=dict(os.environ, DISPLAY=self.display), check=True)

    def stop(self):
        end_process(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def reset_close(sock):
    """Closes with SO_LINGER 0, so that the peer gets a reset instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def masked_frame(payload, opcode=0x81, mask=b"\x5a\xa5\x3c\xc3"):
    """An RFC 6455 client frame of any length, masked."""
    n = len(payload)
    if n < 126:
        header = bytes([opcode, 0x80 | n])
    elif n < 65536:
        header = bytes([opcode, 0x80 | 126]) + struct.pack(">H", n)
    else:
        header = bytes([opcode, 0x80 | 127]) + struct.pack(">Q", n)
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def hybi00_request(port):
    """The hybi-00 sample handshake with its eight key bytes."""
    return ("GET /demo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
            "Sec-WebSocket-Key1: 4 @1  46546xW%%0l 1 5\r\nOrigin: http://127.0.0.1\r\n\r\n^n:ds[4U"
            % port).encode()


def self_signed_pem(folder, name="localhost.pem"):
    """A certificate for localhost and its key in one PEM file, as the server loads it."""
    key = os.path.join(folder, "key.tmp")
    cert = os.path.join(folder, "cert.tmp")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True, timeout=60)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(open(cert, "rb").read() + open(key, "rb").read())
    os.remove(key)
    os.remove(cert)


def fin_counts(text):
    """The active counts of the fin lines, in order."""
    counts = []
    for line in text.split("\n"):
        at = line.find(".fin  active ")
        if at >= 0:
            counts.append(int(line[at + len(".fin  active "):].split("/")[0]))
    return counts


def wait_idle(server, connections, timeout=120.0):
    """Waits until as many fin lines as `connections` have been written. Readers print them in
    whatever order they get to it, so the line that says 0 need not be the last one; whether the
    count is back to 0 is back_to_zero's question."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if len(fin_counts(server.text)) >= connections:
            return True
        time.sleep(0.05)
    return False


def syn_counts(text):
    """The active counts of the SYN lines by the client's port."""
    counts = {}
    for line in text.split("\n"):
        at = line.find(":: SYN from ")
        if at < 0 or " active " not in line:
            continue
        address = line[at + len(":: SYN from "):].split()[0]
        counts[int(address.rsplit(":", 1)[1])] = int(line.split(" active ")[1].split("/")[0])
    return counts


def back_to_zero(server, port, connections=0, timeout=120.0):
    """Whether the server's active count is 0 once the test's clients are gone: after the fin
    lines of `connections` connections (and of every connection the log shows begun), a probe
    connection must be counted as the only one ("active 01"). A connection that the server
    accepts beside the probe (one still waiting in the backlog) counts too, so the probe is
    repeated until the log is quiet; a lost decrement never gives 01. Returns (result, detail,
    connections begun before the probe that was counted alone)."""
    deadline = time.monotonic() + timeout
    wait_idle(server, connections, timeout)
    seen = []
    while time.monotonic() < deadline:
        text = server.text
        begun = text.count(":: SYN from ")
        if len(fin_counts(text)) < begun:
            time.sleep(0.05)
            continue
        probe = socket.create_connection(("127.0.0.1", port), timeout=10)
        mine = probe.getsockname()[1]
        while mine not in syn_counts(server.text) and time.monotonic() < deadline:
            time.sleep(0.01)
        probe.close()  # nothing sent: the server closes it silently
        n = syn_counts(server.text).get(mine)
        seen.append(n)
        while len(fin_counts(server.text)) < begun + 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        if n == 1:
            counts = fin_counts(server.text)[:begun]
            zero = len(counts) - 1 - counts[::-1].index(0) if 0 in counts else -1
            return True, "a new connection is counted alone (of %d fin lines, the last that says 0 is" \
                " %d from the end)" % (len(counts), len(counts) - 1 - zero), begun
    begun = server.text.count(":: SYN from ")
    return False, "fin lines %d of %d connections begun; a new connection was counted as %s" % (
        len(fin_counts(server.text)), begun, seen), begun


def served_after(port, command="down Q", timeout=20.0):
    """Whether a new client is still upgraded and acknowledged."""
    try:
        s = ws_connect(port, timeout)
        s.sendall(masked_text_frame(command))
        ok = recv_until(s, b"OK\r\n", timeout).endswith(OK_FRAME)
        s.close()
        return ok
    except OSError:
        return False


def port_81_free():
    """Whether the shipped program's port can be bound here now."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", 81))
            return True
        except OSError:
            return False


def settle_and_count(server, port, connections, before):
    """After `connections` connections: waits until the server is idle, prints the descriptors,
    threads and resident memory before and after, and returns ((idle, detail), counts after).
    Each connection's descriptor is closed before its fin line is written."""
    idle = back_to_zero(server, port, connections)[:2]
    after = process_counts(server.proc.pid)
    print("connections %d, descriptors %d -> %d, threads %d -> %d, resident %d -> %d KiB"
          % (connections, before[0], after[0], before[1], after[1], before[2], after[2]))
    return idle, after


def bare_echo_round_trips(frame, rounds, timeout=30.0):
    """Round trips of `frame` answered by OK_FRAME from a bare TCP echo on loopback, measured as a
    client of the server measures them: the floor that tests compare the server's own with, as a
    ratio taken in the same run."""
    listener = socket.create_server(("127.0.0.1", 0))

    def echo():
        conn, _ = listener.accept()
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            got = 0
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                got += len(chunk)
                while got >= len(frame):
                    got -= len(frame)
                    conn.sendall(OK_FRAME)

    t = threading.Thread(target=echo, daemon=True)
    t.start()
    s = socket.create_connection(listener.getsockname(), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for _ in range(rounds):
        t0 = time.monotonic()
        s.sendall(frame)
        buf = b""
        while OK_FRAME not in buf:
            buf += s.recv(4096)
        times.append(time.monotonic() - t0)
    s.close()
    t.join(timeout)
    listener.close()
    return times


def capacity_and_backlog(started, timeout=10.0, look=0.5):
    """32 clients are served at once on the shipped slot count, a 33rd waits in the backlog and
    is served once a slot is free. `started(server)` waits for the program's start; `timeout`
    bounds each wait, `look` how long the 33rd must hear nothing. For the Linux and the Windows
    program alike; the server's log is the result."""
    port = free_port()
    with Server(env={"Q_TEST_PORT": str(port)}) as server:
        check(started(server), "the program starts", server.text)
        clients = [ws_connect(port, timeout) for _ in range(32)]
        check(server.wait_for("active 32/32", timeout), "32 clients are served at once", server.text[-800:])
        late = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        late.sendall(upgrade_request(port))
        late.settimeout(look)
        try:
            early = late.recv(100)
        except socket.timeout:
            early = b""
        check(early == b"", "a 33rd client waits in the backlog")
        clients.pop().close()
        check(recv_until(late, b"\r\n\r\n", timeout).startswith(b"HTTP/1.1 101"), "and is served once a slot is free")
        late.sendall(masked_text_frame("touchmove 0,0"))
        check(recv_until(late, OK_FRAME, timeout).endswith(OK_FRAME), "and its message is acknowledged")
        for c in clients + [late]:
            c.close()
        check(server.wait_for("active 00/32", timeout), "every connection ends", server.text[-800:])
        return server.text
