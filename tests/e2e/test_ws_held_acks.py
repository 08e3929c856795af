"""The held acknowledgement and the pause between reads. While a client's input already waits, the
reader lets one acknowledgement cover several reads and pauses briefly before each further read,
so that messages gather. What that must never cost: a streaming client gets the acknowledgement
of its last message without sending anything more (none is held for good once the input stops),
and a client that waits for each acknowledgement before its next message is never paused or held:
every message gets its own, at once."""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (OK_FRAME, Server, bare_echo_round_trips, check, free_port, masked_frame,  # noqa: E402
                            summary, upgrade_request)

STREAMED = 20000          # messages sent back to back, without reading
ROUND_TRIPS = 300         # messages of the client that waits for each acknowledgement
COMMAND = b"scroll 0,0" + b"\ntap L" * 10  # over 64 bytes: one log line each
WAIT_S = 20.0             # for one acknowledgement, on a loaded machine
# As a ratio measured in the same run: the server's round trip is some 3 times a bare echo's (both
# with this client), and one read pause of 200 us before each acknowledgement makes it 9 times.
WAITING_OVER_BARE = 6


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(upgrade_request(port))
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the upgrade")
        data += chunk
    return s, data.split(b"\r\n\r\n", 1)[1]


def streaming(port):
    """Sends STREAMED messages from one thread while another reads; then reads on, sending
    nothing, until the acknowledgements stop. The bytes received, and whether the last came only
    after the last message had gone out."""
    s, got = connect(port)
    frame = masked_frame(COMMAND)
    done_sending = threading.Event()

    def send():
        for _ in range(STREAMED):
            s.sendall(frame)
        done_sending.set()

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    last_after_sending = False
    s.settimeout(WAIT_S)
    while True:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        got += chunk
        last_after_sending = done_sending.is_set()
        if done_sending.is_set():
            s.settimeout(2.0)  # the input has stopped: what is owed comes now or never
    sender.join(WAIT_S)
    s.close()
    return got, last_after_sending


def round_trip(s, frame):
    t0 = time.monotonic()
    s.sendall(frame)
    buf = b""
    while OK_FRAME not in buf:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    if buf != OK_FRAME:
        raise ConnectionError("%r where one acknowledgement was due" % buf[:40])
    return time.monotonic() - t0


def median(values):
    return sorted(values)[len(values) // 2]


def main():
    port = free_port()
    with Server(env={"Q_TEST_PORT": str(port), "DISPLAY": ""}) as server:
        check(server.wait_for("waiting for client connection"), "the server starts", server.text)

        got, last_after_sending = streaming(port)
        carried = 0
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and carried < STREAMED:
            carried = server.text.count("... (truncated)")
            time.sleep(0.05)
        oks = got.count(OK_FRAME)
        print("streamed %d messages: %d acknowledgements (%.1f messages each), %d carried out"
              % (STREAMED, oks, STREAMED / oks if oks else 0, carried))
        check(carried == STREAMED, "every streamed message is carried out (%d of %d)" % (carried, STREAMED))
        check(got == OK_FRAME * oks and 0 < oks <= STREAMED,
              "a streaming client gets acknowledgements only, at most one per message (%d)" % oks)
        check(last_after_sending,
              "the last acknowledgement comes after the last message, with nothing more sent: none is held")

        bare = bare_echo_round_trips(masked_frame(COMMAND), ROUND_TRIPS)
        s, rest = connect(port)
        check(rest == b"", "nothing comes before the first message", rest)
        frame = masked_frame(COMMAND)
        try:
            times = [round_trip(s, frame) for _ in range(ROUND_TRIPS)]
            error = None
        except (OSError, ConnectionError) as e:
            times, error = [], e
        s.close()
        check(error is None and len(times) == ROUND_TRIPS,
              "a client that waits for each acknowledgement gets its own for every message at once (%s)" % error)
        if times:
            print("round trip: bare TCP echo median %.3f ms, the server's %.3f ms"
                  % (1000 * median(bare), 1000 * median(times)))
            check(median(times) <= WAITING_OVER_BARE * median(bare),
                  "its round trips are not paused: median within %dx a bare echo's" % WAITING_OVER_BARE)
        server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
