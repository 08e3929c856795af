"""Faults: clients that reset (SO_LINGER 0) in the middle of things -- before sending, inside
the "GET " check, inside the upgrade request, inside a frame's header, mask or payload, inside
the TLS handshake (after part of a ClientHello, after the whole one, after the server's
flight), inside a TLS upgrade and inside a TLS frame. A well-behaved client on another slot is
served between the cases. Afterwards the active count is 0, no descriptor or thread is lost,
and new clients, plain and TLS, are served."""
import os
import socket
import ssl
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_clients import client_hello, no_verify_context  # noqa: E402
from server_harness import (OK_FRAME, Server, free_port, hybi00_request,  # noqa: E402
                            masked_frame, recv_until, reset_close, resting_counts, self_signed_pem,
                            served_after, settle_and_count, taken_in, upgrade_request, ws_connect,
                            check, summary)

def pause(s):
    taken_in(s)  # the server has taken in what was sent before the reset comes


FRAME = masked_frame(b"touchmove 1,1")

# Plain connections: what is sent before the reset.
RAW_CASES = [
    ("nothing sent", b""),
    ("inside the method", b"GE"),
    ("inside the upgrade request", b"GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-WebSocket-Ke"),
    ("a hybi-00 request without its key bytes", hybi00_request(0)[:-8]),
]
# Upgraded connections: the bytes of a frame before the reset.
FRAME_CASES = [
    ("after the first header byte", FRAME[:1]),
    ("inside the mask", FRAME[:4]),
    ("inside the payload", FRAME[:10]),
    ("inside a 127-form length", bytes([0x81, 0xFF, 0, 0, 0])),
    ("inside a 126-form payload", masked_frame(b"scroll 0,0\n" * 20)[:100]),
    ("after one whole frame and half of the next", FRAME + FRAME[:7]),
]


def raw_reset(port, sent):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if sent:
        s.sendall(sent)
    pause(s)
    reset_close(s)


def frame_reset(port, sent):
    s = ws_connect(port)
    s.sendall(sent)
    pause(s)
    reset_close(s)


def hybi_frame_reset(port, sent):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(hybi00_request(port))
    recv_until(s, b"\r\n\r\n")
    s.sendall(sent)
    pause(s)
    reset_close(s)


def tls_reset(port, stage):
    hello = client_hello()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if stage == "six bytes of the ClientHello":
        s.sendall(hello[:6])
    elif stage == "half the ClientHello":
        s.sendall(hello[:len(hello) // 2])
    elif stage == "the whole ClientHello":
        s.sendall(hello)
    elif stage == "the server's flight":
        s.sendall(hello)
        s.settimeout(10)
        s.recv(100)  # part of what the server answered
    pause(s)
    reset_close(s)


def tls_upgraded(port):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    s = no_verify_context().wrap_socket(raw, server_hostname="localhost")
    return s


def tls_reset_after(port, what):
    s = tls_upgraded(port)
    if what == "inside the upgrade request":
        s.sendall(upgrade_request(port)[:40])
    else:
        s.sendall(upgrade_request(port))
        recv_until(s, b"\r\n\r\n")
        s.sendall(FRAME[:9])
    pause(s)
    reset_close(s)  # the TLS socket is a socket: the reset goes out underneath the session


def wss_served(port):
    try:
        s = tls_upgraded(port)
        s.sendall(upgrade_request(port))
        if not recv_until(s, b"\r\n\r\n").startswith(b"HTTP/1.1 101"):
            return False
        s.sendall(FRAME)
        ok = recv_until(s, b"OK\r\n").endswith(OK_FRAME)
        s.close()
        return ok
    except (OSError, ssl.SSLError):
        return False


def main():
    port = free_port()
    folder = tempfile.mkdtemp(prefix="qv_resets_")
    self_signed_pem(folder)
    with Server(cwd=folder, env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": "4"}) as server:
        check(server.wait_for("WS WSS  max connections: 4", 30), "the server offers WSS with the certificate")
        before = resting_counts(server, port)
        sentinel = ws_connect(port)
        connections = 1
        cases = ([("plain, " + name, raw_reset, sent) for name, sent in RAW_CASES] +
                 [("upgraded, " + name, frame_reset, sent) for name, sent in FRAME_CASES] +
                 [("hybi-00, inside a frame", hybi_frame_reset, b"\x00touchmove 1")] +
                 [("TLS, after " + stage, tls_reset, stage) for stage in
                  ("six bytes of the ClientHello", "half the ClientHello", "the whole ClientHello",
                   "the server's flight")] +
                 [("TLS, " + what, tls_reset_after, what) for what in
                  ("inside the upgrade request", "inside a frame")])
        for name, run, arg in cases:
            if os.environ.get("Q_DEBUG_CASES"):
                print("case", name, "log at", len(server.text))
            try:
                run(port, arg)
                error = None
            except (OSError, ssl.SSLError) as e:
                error = e
            connections += 1
            sentinel.sendall(FRAME)
            alive = recv_until(sentinel, b"OK\r\n", 20).endswith(OK_FRAME)
            check(error is None and alive, "reset %s: the client on another slot is still served%s"
                  % (name, "" if error is None else " (%r)" % error))
        sentinel.close()
        (idle, detail), after = settle_and_count(server, port, connections, before)
        check(idle, "the active count is back to 0: %s" % detail)
        check(after[0] == before[0], "no descriptor lost")
        check(after[1] == before[1], "no thread lost")
        check(served_after(port), "a new plain client is served")
        check(wss_served(port), "a new TLS client is served")
        check(server.proc.poll() is None, "the server still runs")
        reports = [line for line in server.text.split("\n") if line.startswith("!!") or "^ERROR" in line]
        print("failure lines in the log: %d %s" % (len(reports), reports[:4]))
        check(not reports, "resets end connections silently")
        if os.environ.get("Q_DEBUG_CASES"):
            print(server.text)
        server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
