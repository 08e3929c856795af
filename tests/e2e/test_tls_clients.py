"""TLS on the server's one port, against real clients: the banner with and without a certificate,
`openssl s_client` for the protocol floor and the server's suite order, and wss clients
(python3-websockets, npm ws, headless Chromium) that upgrade and get "OK\\r\\n" per message."""
import asyncio
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_clients import CLIENTS, no_verify_context  # noqa: E402
from server_harness import Server, check, free_port, self_signed_pem, summary  # noqa: E402

MESSAGES = 5


def s_client(port, *options):
    """One `openssl s_client` connection; returns (exit status, everything it printed)."""
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-brief", *options],
                         input=b"", capture_output=True, timeout=60)
    return out.returncode, (out.stdout + out.stderr).decode("utf-8", "replace")


def negotiated(text):
    fields = {}
    for line in text.splitlines():
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip()] = value.strip()
    return fields.get("Protocol version"), fields.get("Ciphersuite")


# Each row: what it shows, the client's options, and the protocol and suite it must get
# (None: the handshake must fail).
S_CLIENT_CASES = [
    ("TLS 1.3: the server's order wins over the client's",
     ["-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"],
     ("TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256")),
    ("TLS 1.3 offering AES-256 only", ["-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"],
     ("TLSv1.3", "TLS_AES_256_GCM_SHA384")),
    ("TLS 1.2 with an ECDHE suite", ["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"],
     ("TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384")),
    ("TLS 1.2 offering AES-128 only", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], None),
    ("TLS 1.1 is refused", ["-tls1_1", "-cipher", "ALL:@SECLEVEL=0"], None),
    ("TLS 1.0 is refused", ["-tls1", "-cipher", "ALL:@SECLEVEL=0"], None),
]


def closed_after_client_hello(port):
    """Whether the server ends a connection that opens with a TLS ClientHello, without a word."""
    ctx = no_verify_context()
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        ctx.wrap_socket(raw, server_hostname="localhost")
    except TimeoutError:
        return False  # a server that keeps the connection without a word has not ended it
    except (ssl.SSLError, ConnectionError, OSError):
        return True
    finally:
        raw.close()
    return False


def with_certificate():
    port = free_port()
    folder = tempfile.mkdtemp(prefix="qv_tls_")
    self_signed_pem(folder)
    try:
        with Server(env={"Q_TEST_PORT": str(port), "DISPLAY": ""}, cwd=folder) as server:
            check(server.wait_for("waiting for client connection"), "the server starts", server.text)
            check("WS WSS  max connections" in server.text, "the banner offers WSS", server.text)
            check("certificate expired" not in server.text, "a fresh certificate is not reported expired")
            for shows, options, expected in S_CLIENT_CASES:
                status, text = s_client(port, *options)
                got = negotiated(text)
                if expected is None:
                    check(status != 0 and got[1] is None, "s_client: %s" % shows, (got, text))
                else:
                    check(status == 0 and got == expected, "s_client: %s %r" % (shows, got), text)
            for name, client in CLIENTS:
                started = time.monotonic()
                replies = client("wss://127.0.0.1:%d/" % port, MESSAGES)
                check(replies == ["OK\r\n"] * MESSAGES, "%s over wss: OK after each message" % name, replies)
                print("     %s over wss took %.1f s" % (name, time.monotonic() - started))
            check(server.proc.poll() is None, "the server still runs", server.text)
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def without_certificate():
    port = free_port()
    folder = tempfile.mkdtemp(prefix="qv_tls_")
    try:
        with Server(env={"Q_TEST_PORT": str(port), "DISPLAY": ""}, cwd=folder) as server:
            check(server.wait_for("waiting for client connection"), "the server starts", server.text)
            check("WS  max connections" in server.text and "WSS" not in server.text,
                  "without a certificate the banner offers no WSS", server.text)
            check(closed_after_client_hello(port), "without a certificate a ClientHello is refused")
            status, text = s_client(port, "-tls1_3")
            check(status != 0, "s_client does not connect without a certificate", text)
            # Plain clients are still served.
            import websockets

            async def plain():
                async with websockets.connect("ws://127.0.0.1:%d/" % port, open_timeout=30) as ws:
                    await ws.send("touchmove 1,1")
                    return await asyncio.wait_for(ws.recv(), 30)

            check(asyncio.run(plain()) == "OK\r\n", "a plain client is served after a ClientHello")
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    with_certificate()
    without_certificate()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
