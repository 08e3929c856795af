"""Frames that end with a close, and fragmented messages, against the real server on an Xvfb of
its own, over ws:// and wss://. Each row is one client's input sent in one segment and the exact
bytes it gets back before the server closes the TCP connection: every batch's "OK" and owed pong
ahead of the close frame, a fragmented message carried out once and whole (the pointer moves by
exactly its motion), 64-bit lengths read whole, a one-byte close refused. Then Autobahn's client
(python3-autobahn) sends commands with `fragmentSize`: one "OK" per message and the exact motion."""
import asyncio
import os
import socket
import ssl
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (OK_FRAME, Server, Xvfb, check, free_port, keep_log_if_failed,  # noqa: E402
                            recv_until, self_signed_pem, summary, upgrade_request)

MASK = b"\x5a\xa5\x3c\xc3"
NORMAL = b"\x88\x02\x03\xe8"
PROTOCOL_ERROR = b"\x88\x02\x03\xea"
TOO_BIG = b"\x88\x02\x03\xf1"


def frame(payload, first=0x81, length=None):
    """A masked client frame; `length` (with the 64-bit form) announces another payload length."""
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload)
    if length is not None:
        header = bytes([first, 0x80 | 127]) + struct.pack(">Q", length)
    elif n < 126:
        header = bytes([first, 0x80 | n])
    else:
        header = bytes([first, 0x80 | 126]) + struct.pack(">H", n)
    return header + MASK + bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))


def pong(payload):
    return bytes([0x8A, len(payload)]) + payload


CLOSE = frame(b"\x03\xe8", 0x88)

# (what, input, reply, pointer motion)
ROWS = [
    ("message and close", frame("touchmove 4,3") + CLOSE, OK_FRAME + NORMAL, (4, 3)),
    ("ping and close", frame(b"hi", 0x89) + CLOSE, pong(b"hi") + NORMAL, (0, 0)),
    ("message, ping and close", frame("touchmove 4,3") + frame(b"hi", 0x89) + CLOSE,
     OK_FRAME + pong(b"hi") + NORMAL, (4, 3)),
    ("fragments with a ping between them",
     frame("touchmove 40,3", 0x01) + frame(b"p", 0x89) + frame("0", 0x80) + CLOSE, pong(b"p") + OK_FRAME + NORMAL,
     (40, 30)),
    ("2^32 + 6 announced", frame("touchmove 4,3") + frame("down L", 0x81, length=2**32 + 6), OK_FRAME + TOO_BIG, (4, 3)),
    ("2^63 + 4 announced", frame("down", 0x81, length=2**63 + 4), PROTOCOL_ERROR, (0, 0)),
    ("a one-byte close", frame(b"\x03", 0x88), PROTOCOL_ERROR, (0, 0)),
    ("message and a one-byte close", frame("touchmove 4,3") + frame(b"\x03", 0x88), OK_FRAME + PROTOCOL_ERROR, (4, 3)),
]


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def connect(port, tls):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    if tls:
        s = client_context().wrap_socket(s)
    s.sendall(upgrade_request(port))
    response = recv_until(s, b"\r\n\r\n", 20)
    assert response.startswith(b"HTTP/1.1 101 "), response
    return s, response[response.index(b"\r\n\r\n") + 4:]


def reply_until_closed(s, got):
    """Everything the server sends until it closes the connection."""
    s.settimeout(20)
    while True:
        try:
            chunk = s.recv(4096)
        except (ssl.SSLError, ConnectionError, socket.timeout):
            break
        if not chunk:
            break
        got += chunk
    s.close()
    return got


def rows(port, x, tls):
    scheme = "wss" if tls else "ws"
    for what, data, reply, motion in ROWS:
        x.move_pointer(500, 500)
        s, rest = connect(port, tls)
        s.sendall(data)
        got = reply_until_closed(s, rest)
        check(got == reply, "%s: %s: %s" % (scheme, what, reply.hex(" ")), got.hex(" "))
        # The pointer has moved by the batch's motion once its "OK" has come.
        at = x.pointer()
        check(at == (500 + motion[0], 500 + motion[1]), "%s: %s: the pointer moved by %s" % (scheme, what, motion),
              at)


def autobahn_client(url, messages, fragment_size):
    """Autobahn's asyncio client: each message sent in fragments of `fragment_size` bytes, the
    next once the last one's reply has come; the replies."""
    from autobahn.asyncio.websocket import WebSocketClientFactory, WebSocketClientProtocol

    replies = []
    done = asyncio.Event()

    class Client(WebSocketClientProtocol):
        def onOpen(self):
            self.left = list(messages)
            self.next()

        def next(self):
            if not self.left:
                self.sendClose(1000)
                return
            self.sendMessage(self.left.pop(0).encode(), fragmentSize=fragment_size)

        def onMessage(self, payload, is_binary):
            replies.append(payload)
            self.next()

        def onClose(self, clean, code, reason):
            done.set()

    async def run():
        factory = WebSocketClientFactory(url)
        factory.protocol = Client
        host, port = url.split("//")[1].split(":")
        options = {"ssl": client_context()} if url.startswith("wss:") else {}
        await asyncio.get_running_loop().create_connection(factory, host, int(port.rstrip("/")), **options)
        await asyncio.wait_for(done.wait(), 60)

    asyncio.run(run())
    return replies


def autobahn(port, x, tls):
    scheme = "wss" if tls else "ws"
    messages = ["touchmove 40,30", "touchmove -7,5", "touchmove 100,-20"]
    for size in (1, 3, 64):
        x.move_pointer(500, 500)
        try:
            replies = autobahn_client("%s://127.0.0.1:%d" % (scheme, port), messages, size)
        except Exception as e:  # noqa: BLE001 - the check says what went wrong
            replies = repr(e)
        check(replies == [b"OK\r\n"] * len(messages),
              "%s: Autobahn with fragmentSize %d: one OK per message" % (scheme, size), replies)
        check(x.pointer() == (500 + 133, 500 + 15), "%s: Autobahn with fragmentSize %d: the pointer moved by "
              "(133, 15)" % (scheme, size), x.pointer())


def main():
    folder = tempfile.mkdtemp(prefix="qv_frag_")
    self_signed_pem(folder)
    port = free_port()
    with Xvfb() as x, Server(env={"Q_TEST_PORT": str(port), "DISPLAY": x.display}, cwd=folder) as server:
        check(server.wait_for("waiting for client connection", 60), "the server starts with TLS", server.text)
        for tls in (False, True):
            rows(port, x, tls)
            autobahn(port, x, tls)
        keep_log_if_failed(server)
        server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
