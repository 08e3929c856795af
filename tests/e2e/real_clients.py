"""Real WebSocket clients that nobody here wrote, driven the same way for ws:// and wss://:
Debian's python3-websockets, the npm `ws` client, and headless Chromium. Each sends `messages`
commands, one after each reply, and returns the replies it got (a failure raises)."""
import asyncio
import http.server
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
from urllib.parse import parse_qs

from process_group import end_process

SOURCE_DIR = os.environ.get("Q_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def no_verify_context():
    """A TLS client context that takes the test's own self-signed certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def client_hello():
    """The first flight of a real TLS client: its ClientHello record."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = no_verify_context().wrap_bio(incoming, outgoing, server_side=False)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def python_websockets(url, messages, timeout=30):
    import websockets

    async def run():
        options = {"ssl": no_verify_context()} if url.startswith("wss:") else {}
        async with websockets.connect(url, open_timeout=timeout, **options) as ws:
            replies = []
            for i in range(messages):
                await ws.send("touchmove %d,1" % i)
                replies.append(await asyncio.wait_for(ws.recv(), timeout))
            return replies

    return asyncio.run(run())


def npm_ws(url, messages, timeout=90):
    env = dict(os.environ, Q_SOURCE_DIR=SOURCE_DIR)
    if url.startswith("wss:"):
        env["NODE_TLS_REJECT_UNAUTHORIZED"] = "0"
    out = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "ws_npm_client.js"), url, str(messages)],
                         capture_output=True, text=True, timeout=timeout, env=env)
    lines = out.stdout.strip().splitlines()
    if not lines:
        raise AssertionError("npm ws client printed nothing: %s" % out.stderr)
    result = json.loads(lines[-1])
    if result["error"] is not None:
        raise AssertionError("npm ws client: %r %s" % (result, out.stderr))
    return [r["text"] if not r["binary"] else "binary" for r in result["replies"]]


PAGE = """<!doctype html><meta charset="utf-8"><title>client</title><script>
const replies = [];
const report = (error) => fetch('/result?' + new URLSearchParams({error: error || '', replies: JSON.stringify(replies)}));
const ws = new WebSocket('%s');
ws.onopen = () => ws.send('touchmove 1,1');
ws.onmessage = (e) => {
  replies.push(typeof e.data === 'string' ? e.data : 'binary');
  if (replies.length >= %d) { report(); ws.close(); } else ws.send('touchmove 1,1');
};
ws.onerror = () => report('error');
ws.onclose = (e) => { if (replies.length < %d) report('closed ' + e.code); };
</script>"""


def start_chromium(url, profile, home=None, trust_all=False):
    """Headless Chromium opening `url`, with `profile` as its user data; with `home` as its home
    folder (where it finds its NSS certificate store); `trust_all` ignores certificate errors."""
    args = [shutil.which("chromium") or "/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile]
    if trust_all:
        args.append("--ignore-certificate-errors")  # the test's own self-signed certificate
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium will not start as root otherwise
    args.append(url)
    env = dict(os.environ, HOME=home) if home else None
    return subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def page_report(url, messages, timeout=120, home=None, trust_all=False):
    """Headless Chromium opens a page (served here on loopback) that connects to `url` and sends
    `messages` commands: (error, replies) as the page reports them, ("no report", []) when it has
    reported nothing within `timeout`."""
    results = []
    got = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.startswith("/result?"):
                q = parse_qs(self.path.split("?", 1)[1], keep_blank_values=True)
                results.append((q["error"][0], json.loads(q["replies"][0])))
                got.set()
                body = b"ok"
            else:
                body = (PAGE % (url, messages, messages)).encode()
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
    browser = start_chromium("http://127.0.0.1:%d/" % httpd.server_address[1], profile, home, trust_all)
    try:
        got.wait(timeout)
    finally:
        end_process(browser, 20)
        httpd.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
    return results[0] if results else ("no report", [])


def chromium(url, messages, timeout=120):
    """Headless Chromium opens a page (served here on loopback) that connects to `url`."""
    error, replies = page_report(url, messages, timeout, trust_all=url.startswith("wss:"))
    if error:
        raise AssertionError("Chromium: %s %r" % (error, replies))
    return replies


CLIENTS = [("python3-websockets", python_websockets), ("npm ws", npm_ws), ("chromium", chromium)]
