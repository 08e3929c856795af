"""The touchpad page from the server itself: every file of web/ with its type and length, HEAD,
404, requests too long, in two segments or slow, over plain TCP and TLS; upgrade requests as
before; page fetches beside a WebSocket client that keeps its acknowledgements; and the start-up
address lines with their QR code, decoded by zbarimg from an image of the terminal's text; and the
time limit on the request, which a page request shares with an upgrade."""
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import (Server, check, free_port, keep_log_if_failed, masked_text_frame,
                            recv_until, self_signed_pem, served_after, summary, upgrade_request,
                            wait_idle, ws_connect)

SOURCE = os.environ.get("Q_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
WEB = os.path.join(SOURCE, "web")
REGION = 4096
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".json": "application/json",
         ".webmanifest": "application/manifest+json", ".png": "image/png",
         ".svg": "image/svg+xml", ".ico": "image/x-icon"}


def web_files():
    out = []
    for root, dirs, files in os.walk(WEB):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for f in files:
            if not f.startswith("."):
                out.append(os.path.relpath(os.path.join(root, f), WEB).replace(os.sep, "/"))
    return sorted(out)


def tls_context():
    c = ssl.create_default_context()
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    return c


def connect(port, secure=False):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    return tls_context().wrap_socket(s) if secure else s


def read_all(s, timeout=20.0):
    """Everything until the server closes; None when it does not close in time."""
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
    except (ssl.SSLEOFError, ConnectionResetError):
        return data
    except socket.timeout:
        return None


def parse(response):
    """(status, headers in lower case, body) of an HTTP answer; None when it is not one."""
    if not response or b"\r\n\r\n" not in response:
        return None
    head, body = response.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(parts[1]), headers, body


def get(port, request, secure=False, pieces=None):
    """Sends the request (whole, or its pieces each once the server has logged the one before)
    and returns the parsed answer, or the raw bytes when there is none."""
    s = connect(port, secure)
    if pieces:
        for piece, logged in pieces:
            s.sendall(piece)
            if logged:
                logged()
    else:
        s.sendall(request)
    got = read_all(s)
    s.close()
    return parse(got) if got else got


def logged_times(server, needle, count, timeout=20.0):
    """Waits until the log holds `needle` `count` times."""
    return server.wait_for(needle, timeout, count)


def startup_shown(server, timeout=30.0):
    """Waits for the start-up lines with the address lines and the whole QR code after them."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = server.text
        at = text.find(":: scan to open ")
        if "touchpad page: no network address" in text or (at >= 0 and text[at:].count("\n\n") >= 2):
            return True
        time.sleep(0.05)
    return False


def request(path, method="GET", port=0, extra=""):
    return ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: page-test\r\n%s\r\n"
            % (method, path, port, extra)).encode()


def policy_ok(headers, port):
    csp = headers.get("content-security-policy", "")
    return ("default-src 'self'" in csp and
            "connect-src 'self' ws://127.0.0.1:%d wss://127.0.0.1:%d;" % (port, port) in csp)


def common_headers_ok(headers, port):
    return (headers.get("cache-control") == "no-cache" and
            headers.get("x-content-type-options") == "nosniff" and
            headers.get("connection") == "close" and policy_ok(headers, port))


def file_table(port, secure):
    label = "https" if secure else "http"
    names = web_files()
    check("index.html" in names, "%s: web/ holds index.html (%d files)" % (label, len(names)))
    for name in names:
        data = open(os.path.join(WEB, name), "rb").read()
        ext = os.path.splitext(name)[1]
        a = get(port, request("/" + name, port=port), secure)
        ok = (a is not None and a[0] == 200 and a[2] == data and
              a[1].get("content-length") == str(len(data)) and
              (ext not in TYPES or a[1].get("content-type") == TYPES[ext]) and
              common_headers_ok(a[1], port))
        check(ok, "%s: GET /%s gives 200, %s, %d bytes, the file's own" %
              (label, name, a[1].get("content-type") if a else None, len(data)),
              a[1] if a else a)
    index = open(os.path.join(WEB, "index.html"), "rb").read()
    for path in ("/", "/?from=qr", "/index.html#pad"):
        a = get(port, request(path, port=port), secure)
        check(a is not None and a[0] == 200 and a[2] == index and
              a[1].get("content-type") == TYPES[".html"],
              "%s: GET %s gives the page" % (label, path), a and a[:2])
    a = get(port, request("/index.html", "HEAD", port), secure)
    check(a is not None and a[0] == 200 and a[2] == b"" and
          a[1].get("content-length") == str(len(index)) and common_headers_ok(a[1], port),
          "%s: HEAD gives the headers and length of the page, without its body" % label, a)
    for path in ("/nothing-here.js", "/../etc/passwd", "/web/index.html", "//index.html"):
        a = get(port, request(path, port=port), secure)
        check(a is not None and a[0] == 404 and a[2] == b"404 Not Found\n" and
              a[1].get("content-length") == "14",
              "%s: GET %s gives 404" % (label, path), a)
    a = get(port, b"GET /\r\nHost: 127.0.0.1\r\n\r\n", secure)
    check(isinstance(a, tuple) and a[0] == 400, "%s: a GET without a target gives 400" % label, a)


def request_table(server, port):
    index = open(os.path.join(WEB, "index.html"), "rb").read()
    rows = []

    # A request line longer than the region: 414, and the rest of the line is read and dropped.
    long_line = b"GET /" + b"a" * (REGION + 1000) + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    a = get(port, long_line)
    rows.append(("a request line longer than the region", a is not None and a[0] == 414, a))
    # Headers longer than the region: 431.
    many = request("/", port=port, extra="X-Filler: %s\r\n" % ("b" * REGION))
    a = get(port, many)
    rows.append(("headers longer than the region", a is not None and a[0] == 431, a))

    # Two segments, the second sent once the server has logged the first.
    first, second = request("/", port=port).split(b"User-Agent")
    mark = "User-Agent: page-test-two"
    second = b"User-Agent" + second.replace(b"page-test", b"page-test-two")
    seen = server.text.count("Host: 127.0.0.1:%d" % port)
    a = get(port, None, pieces=[
        (first, lambda: logged_times(server, "Host: 127.0.0.1:%d" % port, seen + 1)),
        (second, None)])
    rows.append(("a request in two segments", a is not None and a[0] == 200 and a[2] == index
                 and server.wait_for(mark), a and a[:2]))

    # A slow request: a few bytes at a time, paced by the client.
    slow = request("/style.css", port=port)
    s = connect(port)
    for i in range(0, len(slow), 7):
        s.sendall(slow[i:i + 7])
        time.sleep(0.03)
    a = parse(read_all(s))
    s.close()
    css = open(os.path.join(WEB, "style.css"), "rb").read()
    rows.append(("a slow request (7 bytes every 30 ms)", a is not None and a[0] == 200 and a[2] == css,
                 a and a[:2]))

    # The log shows a page request as it came, control bytes escaped.
    a = get(port, request("/", port=port, extra="X-Note: \x1b[2Jhi\r\n"))
    rows.append(("control bytes of a page request are logged escaped",
                 a is not None and a[0] == 200 and server.wait_for("X-Note: \\x1B[2Jhi") and
                 "\x1b[2J" not in server.text, a and a[:2]))

    # What is not a page request keeps its old answers.
    s = connect(port)
    s.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    rows.append(("POST: closed without an answer", read_all(s) == b"", None))
    s.close()
    s = connect(port)
    s.sendall(b"HEAD /chat HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    rows.append(("HEAD with an upgrade: closed without an answer", read_all(s) == b"", None))
    s.close()
    invalid = "Invalid or unsupported WebSocket handshake from the client!"
    n = server.text.count(invalid)
    s = connect(port)
    s.sendall(b"GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    got = read_all(s)
    s.close()
    rows.append(("an upgrade without its key: closed, \"%s\"" % invalid,
                 got == b"" and logged_times(server, invalid, n + 1), got))
    # The key in a second segment: still one read for an upgrade, so still unanswered.
    head = upgrade_request(port)
    cut = head.index(b"Upgrade:")
    n = server.text.count(invalid)
    seen = server.text.count("Host: 127.0.0.1:%d" % port)
    s = connect(port)
    s.sendall(head[:cut])
    logged_times(server, "Host: 127.0.0.1:%d" % port, seen + 1)
    s.sendall(head[cut:])
    got = read_all(s)
    s.close()
    rows.append(("an upgrade whose first segment lacks the key: closed, \"%s\"" % invalid,
                 got == b"" and logged_times(server, invalid, n + 1), got))
    s = ws_connect(port)
    s.sendall(masked_text_frame("touchmove 0,0"))
    rows.append(("an upgrade with its key: 101, then acknowledged",
                 recv_until(s, b"OK\r\n").endswith(b"OK\r\n"), None))
    s.close()

    for what, ok, detail in rows:
        check(ok, what, detail)


def fetches_beside_a_socket(server, port, fetches=200, fetchers=4):
    """Page fetches on the other slots while one WebSocket client keeps getting its OK."""
    index = open(os.path.join(WEB, "index.html"), "rb").read()
    ws = ws_connect(port)
    stop = threading.Event()
    acks = []
    errors = []

    def keep_talking():
        try:
            while not stop.is_set():
                ws.sendall(masked_text_frame("touchmove 0,0"))
                got = recv_until(ws, b"OK\r\n", 10)
                if not got.endswith(b"OK\r\n"):
                    errors.append(got)
                    return
                acks.append(time.monotonic())
        except OSError as e:
            errors.append(e)

    talker = threading.Thread(target=keep_talking, daemon=True)
    talker.start()
    results = []
    lock = threading.Lock()

    def fetch(count):
        for _ in range(count):
            a = get(port, request("/", port=port))
            with lock:
                results.append(a is not None and a[0] == 200 and a[2] == index)

    start = time.monotonic()
    threads = [threading.Thread(target=fetch, args=(fetches // fetchers,)) for _ in range(fetchers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    end = time.monotonic()
    during = sum(1 for t in acks if start <= t <= end)
    stop.set()
    talker.join(20)
    ws.close()
    check(len(results) == fetches and all(results),
          "%d page fetches on %d clients at once all get the page (%d good, %.1f s)"
          % (fetches, fetchers, sum(results), end - start))
    check(not errors and during > 0,
          "the WebSocket client kept getting its acknowledgements meanwhile (%d during the fetches)"
          % during, errors)


def time_limit():
    """A page request is read under the connection's upgrade time limit, as an upgrade is: one
    that never ends, and a client that leaves a 414 open, give their slot back by themselves."""
    port = free_port()
    with Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": "2",
                     "Q_TEST_UPGRADE_LIMIT_MS": "1500"}) as server:
        check(server.wait_for("waiting for client connection", 30), "time limit: the server starts")
        s = connect(port)
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        got = read_all(s, 30)
        check(got == b"" and wait_idle(server, 1, 30),
              "time limit: a page request that never ends is closed unanswered, its slot free", got)
        s.close()
        s = connect(port)
        s.sendall(b"GET /" + b"a" * (REGION + 100) + b" HTTP/1.1\r\n\r\n")
        s.settimeout(30)
        answer = recv_until(s, b"\r\n\r\n", 30)
        check(answer.startswith(b"HTTP/1.1 414 ") and wait_idle(server, 2, 30),
              "time limit: after a 414 to a client that stays, the slot is free again", answer[:40])
        s.close()
        check(served_after(port), "time limit: the server serves the next client")
        keep_log_if_failed(server)


# The terminal's text, drawn as a terminal shows it (light blocks on a dark background), to PNG.
BLOCKS = {" ": (False, False), "\u2580": (True, False), "\u2584": (False, True), "\u2588": (True, True)}


def qr_png(lines, path, scale=6, border=4):
    cols = max(len(l) for l in lines)
    rows = []
    for line in lines:
        cells = [BLOCKS[c] for c in line.ljust(cols)]
        rows.append([c[0] for c in cells])
        rows.append([c[1] for c in cells])
    width, height = (cols + 2 * border) * scale, (len(rows) + 2 * border) * scale
    raw = bytearray()
    for y in range(height):
        r = y // scale - border
        raw.append(0)
        for x in range(width):
            c = x // scale - border
            raw.append(255 if 0 <= r < len(rows) and 0 <= c < cols and rows[r][c] else 0)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b""))


def machine_addresses():
    """The non-loopback IPv4 addresses `ip` shows, or None without it."""
    try:
        out = subprocess.run(["ip", "-o", "-4", "addr", "show", "up"], capture_output=True, text=True,
                             timeout=10).stdout
    except OSError:
        return None
    found = []
    for line in out.splitlines():
        words = line.split()
        if "inet" in words:
            a = words[words.index("inet") + 1].split("/")[0]
            if not a.startswith("127.") and a not in found:
                found.append(a)
    return found


def address_lines(server, port, secure):
    label = "TLS" if secure else "plain"
    text = server.text
    lines = text.split("\n")
    urls = [l.split(":: touchpad page: ", 1)[1] for l in lines if l.startswith(":: touchpad page: ")]
    start = text.find("waiting for client connection")
    check(start >= 0 and text.find(":: touchpad page: ") > start,
          "%s: the address lines follow the start-up lines" % label, text[:1500])
    expected = machine_addresses()
    if expected == []:
        check(len(urls) == 1 and urls[0].startswith("no network address"),
              "%s: without a network address one line says so" % label, urls)
        return
    http = [u for u in urls if u.startswith("http://")]
    https = [u for u in urls if u.startswith("https://")]
    if expected is not None:
        # The system's order is its own (Wine's adapter list need not follow `ip`).
        check(sorted(http) == sorted("http://%s:%d/" % (a, port) for a in expected),
              "%s: one http address for each of the machine's IPv4 addresses %s" % (label, expected), urls)
    check(len(https) == (len(http) if secure else 0),
          "%s: %s" % (label, "an https address beside each" if secure else "no https address"), urls)
    qr = []
    at = text.find(":: scan to open ")
    for line in text[at:].split("\n")[2:]:
        if not line or not set(line) <= set(BLOCKS):
            break
        qr.append(line)
    png = os.path.join(tempfile.mkdtemp(prefix="qv_qr_"), "qr.png")
    qr_png(qr, png)
    decoded = subprocess.run(["zbarimg", "-q", "--raw", png], capture_output=True, text=True, timeout=60)
    check(len(qr) > 10 and decoded.stdout.strip() == http[0],
          "%s: the QR code (%d lines) decodes to the first address, %s" % (label, len(qr), http[0]),
          (decoded.stdout, decoded.stderr, "\n".join(qr)))


def main():
    port = free_port()
    with Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": "4"}) as server:
        check(server.wait_for("waiting for client connection", 30) and startup_shown(server),
              "plain: the server starts")
        address_lines(server, port, False)
        file_table(port, False)
        request_table(server, port)
        fetches_beside_a_socket(server, port)
        total = server.text.count(":: SYN from")
        check(wait_idle(server, total, 60),
              "plain: every connection ended, every slot free (%d connections)" % total,
              server.text[-2000:])
        keep_log_if_failed(server)

    time_limit()

    folder = tempfile.mkdtemp(prefix="qv_page_tls_")
    self_signed_pem(folder)
    port = free_port()
    with Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": "4"}, cwd=folder) as server:
        check(server.wait_for("waiting for client connection", 30) and "WS WSS" in server.text,
              "TLS: the server starts with WSS")
        startup_shown(server)
        address_lines(server, port, True)
        file_table(port, True)
        a = get(port, None, secure=True, pieces=[(request("/gestures.js", port=port)[:20], None),
                                                 (request("/gestures.js", port=port)[20:], None)])
        check(a is not None and a[0] == 200, "TLS: a request in two records gets its file", a and a[:2])
        keep_log_if_failed(server)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
