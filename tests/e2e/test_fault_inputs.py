"""Faults: clients that send what the server cannot take -- a frame longer than the receive
region, frames in the 127 length form (high bytes set; a length of 4 GiB), a hybi-00 frame
without its 0xFF (short, and longer than the region), upgrade requests of 4 KiB without a blank
line, a close frame, a ping. Each ends as the server defines it: carried out and acknowledged,
answered, waited for, or the connection closed with the close frame that says why (1000 for a
close, 1009 for a frame the region cannot hold); the server then serves a new client. Afterwards the active count is 0 and no descriptor or thread is lost."""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (OK_FRAME, Server, free_port, hybi00_request,  # noqa: E402
                            masked_frame, masked_text_frame, recv_until, resting_counts, served_after,
                            settle_and_count, upgrade_request, ws_connect,
                            check, summary)

REGION = 4096  # the receive region of every slot (the compiled-in default)
TOO_BIG = b"\x88\x02\x03\xf1"  # close 1009: the message is too big
def read_until_closed(s, timeout=20.0):
    """Everything the server sends until it closes the connection; None when it does not."""
    s.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
    except socket.timeout:
        return None
    except ConnectionResetError:
        return data
    return None


def quiet_for(s, seconds):
    """Whether the connection stays open and silent for that long."""
    s.settimeout(seconds)
    try:
        return s.recv(100) == b"x"  # anything (or a close) within the time is not quiet
    except socket.timeout:
        return True


# What connections got before their first message; the server sends nothing then.
early_bytes = []


def drain_greeting(s):
    """Looks for anything the server sends before the case's first message (an acknowledgement
    owed to a slot's previous connection would be one); it is noted for the run's check."""
    s.settimeout(0.1)
    try:
        got = s.recv(100)
        if got:
            early_bytes.append(got)
    except socket.timeout:
        pass
    return s


def quiet_connect(port):
    return drain_greeting(ws_connect(port))


def hybi_connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(hybi00_request(port))
    head = recv_until(s, b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 WebSocket Protocol Handshake"), head
    s.settimeout(10)
    digest = head.split(b"\r\n\r\n", 1)[1]
    while len(digest) < 16:
        digest += s.recv(16 - len(digest))
    return drain_greeting(s)


def sendall_tolerant(s, data):
    """Sends as much as the server takes before it closes."""
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def frame_longer_than_region(port):
    s = quiet_connect(port)
    sendall_tolerant(s, masked_frame(b"touchmove 1,1\n" * 500))  # 7000 bytes in the 126 form
    got = read_until_closed(s)
    return got == TOO_BIG, "closed with 1009 (%r)" % got


def length_127_high_bytes(port):
    # Only the low 32 bits of the 64-bit length count: this is a 13-byte text frame.
    s = quiet_connect(port)
    mask = b"\x01\x02\x03\x04"
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(b"touchmove 1,1"))
    s.sendall(bytes([0x81, 0xFF, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 13]) + mask + payload)
    got = recv_until(s, b"OK\r\n", 20)
    s.sendall(masked_text_frame("down Q"))
    again = recv_until(s, b"OK\r\n", 20)
    s.close()
    return got.endswith(OK_FRAME) and again.endswith(OK_FRAME), "carried out as 13 bytes, and the next frame too"


def length_127_four_gib(port):
    s = quiet_connect(port)
    sendall_tolerant(s, bytes([0x81, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF]) + b"\0\0\0\0" + b"x" * 5000)
    got = read_until_closed(s)
    return got == TOO_BIG, "waits for the rest until the region is full, then closes with 1009 (%r)" % got


def hybi_without_terminator_short(port):
    s = hybi_connect(port)
    s.sendall(b"\x00touchmove 1,1")
    waited = quiet_for(s, 1.0)
    s.sendall(b"\xff")
    got = recv_until(s, b"\xff", 20)
    s.close()
    return waited and got == b"\x00OK\r\n\xff", "waits for the 0xFF, then carries it out"


def hybi_without_terminator_long(port):
    s = hybi_connect(port)
    sendall_tolerant(s, b"\x00" + b"touchmove 1,1\n" * 400)
    return read_until_closed(s) == b"", "closed once the region is full"


def request_without_blank_line(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    sendall_tolerant(s, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Filler: " + b"a" * 4096)
    got = read_until_closed(s)
    return got is not None and got.startswith(b"HTTP/1.1 431 "), "answered 431, then closed (%r)" % (got or b"")[:40]


def request_with_key_without_blank_line(port):
    # The key comes first; the request is longer than the region, and what the one read of the
    # request leaves behind is then taken as frames, which end the connection.
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    head = upgrade_request(port)[:-2]
    sendall_tolerant(s, head + b"X-Filler: " + b"a" * (4096 - len(head)))
    got = read_until_closed(s)
    return got is not None and (got == b"" or got.startswith(b"HTTP/1.1 101")), "answered or not, then closed"


def close_frame(port):
    s = quiet_connect(port)
    s.sendall(masked_frame(b"\x03\xe8", opcode=0x88))
    return read_until_closed(s) == b"\x88\x02\x03\xe8", "the close reply, then the close"


def ping_frame(port):
    s = quiet_connect(port)
    s.sendall(masked_frame(b"hi", opcode=0x89))
    pong = recv_until(s, b"hi", 20)
    s.sendall(masked_text_frame("down Q"))
    ok = recv_until(s, b"OK\r\n", 20)
    s.sendall(masked_frame(b"\x03\xe8", opcode=0x88))
    end = read_until_closed(s)
    return (pong == b"\x8a\x02hi" and ok == OK_FRAME and end == b"\x88\x02\x03\xe8",
            "answered with its pong, and the connection goes on (%r %r %r)" % (pong, ok, end))


CASES = [
    ("a frame longer than the receive region", frame_longer_than_region),
    ("a 127-form length with its high bytes set", length_127_high_bytes),
    ("a 127-form length of 4 GiB", length_127_four_gib),
    ("a hybi-00 frame without its 0xFF, then the 0xFF", hybi_without_terminator_short),
    ("a hybi-00 frame without 0xFF, longer than the region", hybi_without_terminator_long),
    ("a request of 4 KiB without a blank line", request_without_blank_line),
    ("a request of 4 KiB with a key, without a blank line", request_with_key_without_blank_line),
    ("a close frame", close_frame),
    ("a ping", ping_frame),
]


def main():
    port = free_port()
    with Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": "4"}) as server:
        check(server.wait_for("waiting for client connection", 30), "the server starts")
        before = resting_counts(server, port)
        connections = 0
        for name, case in CASES:
            try:
                ok, what = case(port)
            except (OSError, AssertionError) as e:
                ok, what = False, repr(e)
            connections += 1
            check(ok, "%s: %s" % (name, what))
            check(served_after(port), "after %s a new client is served" % name)
            connections += 1
        (idle, detail), after = settle_and_count(server, port, connections, before)
        check(idle, "the active count is back to 0: %s" % detail)
        check(after[0] == before[0], "no descriptor lost")
        check(after[1] == before[1], "no thread lost")
        reports = [line for line in server.text.split("\n") if "^ERROR" in line]
        check(not reports, "no failure reports in the log %s" % reports[:3])
        check(not early_bytes, "no connection got anything before its first message %s" % early_bytes[:3])
        server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
