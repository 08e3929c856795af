"""Real WebSocket clients against the server: Debian's python3-websockets, the npm `ws` client,
headless Chromium, and a raw hybi-00 client. Each completes the upgrade and gets "OK\\r\\n" after
each message it sends."""
import asyncio
import hashlib
import http.server
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import Server, free_port, recv_until  # noqa: E402

SOURCE_DIR = os.environ.get("Q_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MESSAGES = 5


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def python_websockets_client(port):
    import websockets

    async def run():
        async with websockets.connect("ws://127.0.0.1:%d/" % port, open_timeout=20) as ws:
            replies = []
            for i in range(MESSAGES):
                await ws.send("touchmove %d,1" % i)
                replies.append(await asyncio.wait_for(ws.recv(), 20))
            return replies

    replies = asyncio.run(run())
    check(replies == ["OK\r\n"] * MESSAGES, "python3-websockets replies: %r" % replies)


def npm_ws_client(port):
    out = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "ws_npm_client.js"),
                          "ws://127.0.0.1:%d/" % port, str(MESSAGES)],
                         capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, Q_SOURCE_DIR=SOURCE_DIR))
    result = json.loads(out.stdout.strip().splitlines()[-1])
    check(result["error"] is None, "npm ws client: %r %s" % (result, out.stderr))
    check(result["replies"] == [{"text": "OK\r\n", "binary": False}] * MESSAGES,
          "npm ws replies: %r" % result["replies"])


PAGE = """<!doctype html><meta charset="utf-8"><title>ws</title><script>
const replies = [];
const report = (error) => fetch('/result?' + new URLSearchParams({error: error || '', replies: JSON.stringify(replies)}));
const ws = new WebSocket('ws://127.0.0.1:%d/');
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
            "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    args.append("http://127.0.0.1:%d/" % httpd.server_address[1])
    browser = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        check(got.wait(90), "Chromium reported nothing")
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
        check(response.startswith(b"HTTP/1.1 101 WebSocket Protocol Handshake\r\n"), "hybi-00: %r" % response)
        check(response.endswith(b"8jKS'y:G*Co,Wxa-"), "hybi-00 answer: %r" % response[-16:])
        for i in range(MESSAGES):
            s.sendall(b"\x00touchmove 1,1\xff")
            check(recv_until(s, b"\xff", 20) == b"\x00OK\r\n\xff", "hybi-00 acknowledgement %d" % i)
    finally:
        s.close()


def main():
    port = free_port()
    with Server(env={"Q_TEST_PORT": str(port), "DISPLAY": ""}) as server:
        check(server.wait_for("waiting for client connection"), "server did not start:\n" + server.text)
        for name, client in [("python3-websockets", python_websockets_client), ("npm ws", npm_ws_client),
                             ("hybi-00", hybi00_client), ("chromium", chromium_client)]:
            started = time.monotonic()
            client(port)
            print("%-20s ok  (%.1f s)" % (name, time.monotonic() - started))
        # Every connection ended and the server still serves.
        python_websockets_client(port)
        check(server.proc.poll() is None, "server ended:\n" + server.text)
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
