"""Acknowledgements count carried-out batches only: 40 connections one after another on 32 slots,
so that slots are reused while their writers still wait from the connection before. Each client
pings first and must get its pong before anything else, then gets exactly one "OK\\r\\n" per
message and a pong after them for its last ping: no acknowledgement for the upgrade, none left
over from the slot's earlier client. Pongs, and pings answered between messages, never count."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (OK_FRAME, Server, check, free_port, masked_frame, masked_text_frame,  # noqa: E402
                            recv_until, summary, ws_connect)

SLOTS = 32
CONNECTIONS = 40
MESSAGES = 3


def read_exactly(sock, n, timeout=20.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def one_client(port, i):
    """The frames the client got, in order, as one byte string; the ordering tells the story."""
    s = ws_connect(port)
    got = b""
    first = ("first %d" % i).encode()
    s.sendall(masked_frame(first, opcode=0x89))
    got += read_exactly(s, 2 + len(first))
    for _ in range(MESSAGES):
        s.sendall(masked_text_frame("down Q") + masked_frame(b"", opcode=0x8A))  # the pong counts for nothing
        got += read_exactly(s, len(OK_FRAME))
    s.sendall(masked_frame(b"last", opcode=0x89))
    got += read_exactly(s, 6)
    s.sendall(masked_frame(b"\x03\xe8", opcode=0x88))
    got += recv_until(s, b"\x88\x02\x03\xe8", 20)
    s.close()
    first_pong = bytes([0x8A, len(first)]) + first
    return got == first_pong + OK_FRAME * MESSAGES + b"\x8a\x04last" + b"\x88\x02\x03\xe8", got


def main():
    port = free_port()
    with Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": str(SLOTS), "DISPLAY": ""}) as server:
        check(server.wait_for("waiting for client connection"), "the server starts", server.text)
        wrong = []
        for i in range(CONNECTIONS):
            ok, got = one_client(port, i)
            if not ok:
                wrong.append((i, got))
        check(wrong == [], "%d sequential connections on %d slots: the pong first, one acknowledgement per "
              "message, nothing else" % (CONNECTIONS, SLOTS), wrong[:3])
        server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
