"""Real WebSocket clients against the server: Debian's python3-websockets, the npm `ws` client,
headless Chromium, and a raw hybi-00 client. Each completes the upgrade and gets "OK\\r\\n" after
each message it sends."""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_clients import CLIENTS, python_websockets  # noqa: E402
from server_harness import Server, check, free_port, recv_until, summary  # noqa: E402

MESSAGES = 5


def hybi00_client(port):
    key1, key2, key3 = "4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", b"^n:ds[4U"
    request = ("GET /demo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key2: %s\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key1: %s\r\n"
               "Origin: http://127.0.0.1\r\n\r\n" % (port, key2, key1)).encode() + key3
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        s.sendall(request)
        response = recv_until(s, b"\r\n\r\n", 20)
        while len(response) < response.index(b"\r\n\r\n") + 4 + 16:
            response += s.recv(4096)
        check(response.startswith(b"HTTP/1.1 101 WebSocket Protocol Handshake\r\n"), "hybi-00: the 101 response", response)
        check(response.endswith(b"8jKS'y:G*Co,Wxa-"), "hybi-00: the answer to the key challenge", response[-16:])
        for i in range(MESSAGES):
            s.sendall(b"\x00touchmove 1,1\xff")
            check(recv_until(s, b"\xff", 20) == b"\x00OK\r\n\xff", "hybi-00: acknowledgement %d" % i)
    finally:
        s.close()


def main():
    port = free_port()
    with Server(env={"Q_TEST_PORT": str(port), "DISPLAY": ""}) as server:
        check(server.wait_for("waiting for client connection"), "the server starts", server.text)
        url = "ws://127.0.0.1:%d/" % port
        for name, client in CLIENTS:
            started = time.monotonic()
            replies = client(url, MESSAGES)
            check(replies == ["OK\r\n"] * MESSAGES, "%s: OK after each message" % name, replies)
            print("     %s took %.1f s" % (name, time.monotonic() - started))
        started = time.monotonic()
        hybi00_client(port)
        print("     hybi-00 took %.1f s" % (time.monotonic() - started))
        # Every connection ended and the server still serves.
        check(python_websockets(url, 1) == ["OK\r\n"], "a new client is served after the others")
        check(server.proc.poll() is None, "the server still runs", server.text)
        server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
