"""TLS on the server's one port, against real clients: the banner with and without a certificate,
`openssl s_client` for the protocol floor and the server's suite order, and wss clients
(python3-websockets, npm ws, headless Chromium) that upgrade and get "OK\\r\\n" per message."""
import asyncio
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import Server, free_port, self_signed_pem  # noqa: E402

SOURCE_DIR = os.environ.get("Q_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MESSAGES = 5


def check(condition, what):
    if not condition:
        raise AssertionError(what)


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


def no_verify_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def python_websockets_client(port):
    import websockets

    async def run():
        async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=no_verify_context(),
                                      open_timeout=30) as ws:
            replies = []
            for i in range(MESSAGES):
                await ws.send("touchmove %d,1" % i)
                replies.append(await asyncio.wait_for(ws.recv(), 30))
            return replies

    replies = asyncio.run(run())
    check(replies == ["OK\r\n"] * MESSAGES, "python3-websockets replies: %r" % replies)


def npm_ws_client(port):
    out = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "ws_npm_client.js"),
                          "wss://127.0.0.1:%d/" % port, str(MESSAGES)],
                         capture_output=True, text=True, timeout=90,
                         env=dict(os.environ, Q_SOURCE_DIR=SOURCE_DIR, NODE_TLS_REJECT_UNAUTHORIZED="0"))
    lines = out.stdout.strip().splitlines()
    check(lines, "npm ws client printed nothing: %s" % out.stderr)
    result = json.loads(lines[-1])
    check(result["error"] is None, "npm ws client: %r %s" % (result, out.stderr))
    check(result["replies"] == [{"text": "OK\r\n", "binary": False}] * MESSAGES,
          "npm ws replies: %r" % result["replies"])


PAGE = """<!doctype html><meta charset="utf-8"><title>wss</title><script>
const replies = [];
const report = (error) => fetch('/result?' + new URLSearchParams({error: error || '', replies: JSON.stringify(replies)}));
const ws = new WebSocket('wss://127.0.0.1:%d/');
ws.onopen = () => ws.send('touchmove 1,1');
ws.onmessage = (e) => {
  replies.push(typeof e.data === 'string' ? e.data : 'binary');
  if (replies.length >= %d) { report(); ws.close(); } else ws.send('touchmove 1,1');
};
ws.onerror = () => report('error');
ws.onclose = (e) => { if (replies.length < %d) report('closed ' + e.code); };
</script>"""


def chromium_client(port):
    results = []
    got = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.startswith("/result?"):
                from urllib.parse import parse_qs
                q = parse_qs(self.path.split("?", 1)[1], keep_blank_values=True)
                results.append((q["error"][0], json.loads(q["replies"][0])))
                got.set()
                body = b"ok"
            else:
                body = (PAGE % (port, MESSAGES, MESSAGES)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="qv_chromium_")
    args = ["/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--ignore-certificate-errors", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    args.append("http://127.0.0.1:%d/" % httpd.server_address[1])
    browser = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        check(got.wait(120), "Chromium reported nothing")
    finally:
        browser.terminate()
        try:
            browser.wait(20)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
        httpd.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
    error, replies = results[0]
    check(error == "" and replies == ["OK\r\n"] * MESSAGES, "Chromium: %r %r" % (error, replies))


def closed_after_client_hello(port):
    """Whether the server ends a connection that opens with a TLS ClientHello, without a word."""
    ctx = no_verify_context()
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        ctx.wrap_socket(raw, server_hostname="localhost")
    except (ssl.SSLError, ConnectionError, OSError):
        return True
    return False


def with_certificate():
    port = free_port()
    folder = tempfile.mkdtemp(prefix="qv_tls_")
    self_signed_pem(folder)
    try:
        with Server(env={"Q_TEST_PORT": str(port), "DISPLAY": ""}, cwd=folder) as server:
            check(server.wait_for("waiting for client connection"), "server did not start:\n" + server.text)
            check("WS WSS  max connections" in server.text, "banner without WSS:\n" + server.text)
            check("certificate expired" not in server.text, "a fresh certificate reported expired")
            for shows, options, expected in S_CLIENT_CASES:
                status, text = s_client(port, *options)
                got = negotiated(text)
                if expected is None:
                    check(status != 0 and got[1] is None, "%s: it connected: %r\n%s" % (shows, got, text))
                else:
                    check(status == 0 and got == expected, "%s: %r\n%s" % (shows, got, text))
                print("%-52s ok" % shows)
            for name, client in [("python3-websockets (wss)", python_websockets_client),
                                 ("npm ws (wss)", npm_ws_client), ("chromium (wss)", chromium_client)]:
                started = time.monotonic()
                client(port)
                print("%-52s ok  (%.1f s)" % (name, time.monotonic() - started))
            check(server.proc.poll() is None, "server ended:\n" + server.text)
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def without_certificate():
    port = free_port()
    folder = tempfile.mkdtemp(prefix="qv_tls_")
    try:
        with Server(env={"Q_TEST_PORT": str(port), "DISPLAY": ""}, cwd=folder) as server:
            check(server.wait_for("waiting for client connection"), "server did not start:\n" + server.text)
            check("WS  max connections" in server.text and "WSS" not in server.text,
                  "banner offers WSS without a certificate:\n" + server.text)
            check(closed_after_client_hello(port), "a ClientHello was not refused")
            status, text = s_client(port, "-tls1_3")
            check(status != 0, "s_client connected without a certificate:\n" + text)
            # Plain clients are still served.
            import websockets

            async def plain():
                async with websockets.connect("ws://127.0.0.1:%d/" % port, open_timeout=30) as ws:
                    await ws.send("touchmove 1,1")
                    return await asyncio.wait_for(ws.recv(), 30)

            check(asyncio.run(plain()) == "OK\r\n", "plain client not served after a ClientHello")
            print("%-52s ok" % "without a certificate: ClientHello closed, ws served")
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    with_certificate()
    without_certificate()
    return 0


if __name__ == "__main__":
    sys.exit(main())
