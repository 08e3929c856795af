"""Who may upgrade, with raw clients: a request without Origin, or from a page of the host it was
sent to, is served; another host, "null", a malformed Origin, two Origin headers, and an Origin
that differs only by case or a trailing dot are refused with 403 Forbidden, on both handshakes and
over TLS. The refused connection is closed by the server at once (the client waits for it), its
commands are not carried out, the log names the origin escaped, and the one slot serves the next
client."""
import os
import socket
import ssl
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_clients import no_verify_context  # noqa: E402
from server_harness import (Server, check, free_port, masked_text_frame, recv_until,  # noqa: E402
                            self_signed_pem, summary)

FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
HYBI00_KEYS = ("Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n", b"^n:ds[4U")


def rfc6455(headers):
    return ("GET / HTTP/1.1\r\n%sUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (headers, KEY)).encode()


def hybi00(headers):
    return ("GET /demo HTTP/1.1\r\n%sConnection: Upgrade\r\nUpgrade: WebSocket\r\n%s\r\n"
            % (headers, HYBI00_KEYS[0])).encode() + HYBI00_KEYS[1]


def exchange(port, request, tls=False):
    """Sends the request and a command after it; returns everything the server sent until it
    closed (None when it kept the connection open for 30 s)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    s = no_verify_context().wrap_socket(raw, server_hostname="localhost") if tls else raw
    try:
        s.sendall(request)
        head = recv_until(s, b"\r\n\r\n", 30)
        if head.startswith(b"HTTP/1.1 101"):
            s.sendall(masked_text_frame("down Q") if b"Switching" in head else b"\x00down Q\xff")
            return head + recv_until(s, b"OK\r\n", 30)
        data = head
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk
    except socket.timeout:
        return None
    except (ConnectionError, ssl.SSLError):
        return data if "data" in locals() else b""
    finally:
        s.close()


def main():
    folder = tempfile.mkdtemp(prefix="qv_origin_")
    self_signed_pem(folder)
    port = free_port()
    host = "Host: 127.0.0.1:%d\r\n" % port
    # One slot, and an upgrade limit far beyond the test: only the refusal itself can free it.
    env = {"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": "1", "DISPLAY": "",
           "Q_TEST_UPGRADE_LIMIT_MS": "600000"}
    served = [
        ("no Origin", rfc6455(host)),
        ("the server's own page", rfc6455(host + "Origin: http://127.0.0.1:%d\r\n" % port)),
        ("web/ served on another port", rfc6455(host + "Origin: http://127.0.0.1:8000\r\n")),
        ("hybi-00 from a page of the host", hybi00(host + "Origin: http://127.0.0.1\r\n")),
    ]
    refused = [
        ("another host", rfc6455(host + "Origin: https://evil.example\r\n"), "https://evil.example"),
        ("another loopback address", rfc6455(host + "Origin: http://127.0.0.2:8000\r\n"), "http://127.0.0.2:8000"),
        ("null", rfc6455(host + "Origin: null\r\n"), "null"),
        ("a malformed Origin", rfc6455(host + "Origin: http://127.0.0.1/x\r\n"), "http://127.0.0.1/x"),
        ("two Origin headers", rfc6455(host + "Origin: http://127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"),
         "http://127.0.0.1"),
        ("a case that differs", rfc6455("Host: localhost:%d\r\nOrigin: http://LOCALHOST\r\n" % port),
         "http://LOCALHOST"),
        ("a trailing dot", rfc6455(host + "Origin: http://127.0.0.1.\r\n"), "http://127.0.0.1."),
        ("a terminal escape", rfc6455(host + "Origin: http://e\x1b]0;x\x07\r\n"), "http://e\\x1B]0;x\\x07"),
        ("hybi-00 from another host", hybi00(host + "Origin: http://evil.example\r\n"), "http://evil.example"),
        ("hybi-00's Sec-WebSocket-Origin as well",
         hybi00(host + "Origin: http://127.0.0.1\r\nSec-WebSocket-Origin: http://127.0.0.1\r\n"), "http://127.0.0.1"),
    ]
    with Server(env=env, cwd=folder) as server:
        check(server.wait_for("WS WSS  max connections: 1"), "the server starts with TLS", server.text)
        for tls in (False, True):
            how = " over TLS" if tls else ""
            for what, request in served:
                if tls and b"Key1" in request:
                    continue  # hybi-00 clients predate TLS here
                answer = exchange(port, request, tls)
                check(answer is not None and answer.startswith(b"HTTP/1.1 101") and b"OK\r\n" in answer[-8:],
                      "%s%s: upgraded and its command acknowledged" % (what, how), answer)
            for what, request, shown in refused:
                if tls and b"Key1" in request:
                    continue
                before = server.text.count("!! upgrade refused")
                answer = exchange(port, request, tls)
                check(answer == FORBIDDEN, "%s%s: 403 Forbidden, and the server closes at once" % (what, how), answer)
                line = '!! upgrade refused (403 Forbidden): origin "%s" is not a page of this host' % shown
                check(server.wait_for("!! upgrade refused", count=before + 1)
                      and server.text.count("!! upgrade refused") == before + 1
                      and server.text[server.text.rindex("!! upgrade refused"):].startswith(line),
                      "%s%s: one log line names the origin, escaped" % (what, how), server.text[-600:])
                # The one slot is free again: the next client is served.
                answer = exchange(port, served[0][1], tls)
                check(answer is not None and answer.endswith(b"OK\r\n"), "%s%s: the slot serves the next client"
                      % (what, how), answer)
        check("\x1b]0;" not in server.text, "no client escape reaches the terminal")
        server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
