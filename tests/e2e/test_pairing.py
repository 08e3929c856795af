"""The pairing key, with raw clients: with "pairing"=dword:1 beside use_mickeys the server makes a
key at its first start and keeps it as "pairing_key" in pen.reg, which is readable by its owner
only; the key survives a restart. An upgrade without the key, or with a wrong one, gets 403 and a
log line that names the client's address and no key; the right key is let in from any Origin and
its command acknowledged. The QR code decodes to the page's address with the key after '#'; the
key appears in no log line. (The throttle after five wrong keys runs on a hand-driven clock in
the unit tests.)"""
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import Server, check, free_port, masked_text_frame, recv_until, summary  # noqa: E402
from test_page_http import BLOCKS, machine_addresses, qr_png  # noqa: E402

FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def request(port, target, origin=None):
    extra = "Origin: %s\r\n" % origin if origin else ""
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%sUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
            % (target, port, extra)).encode()


def exchange(port, data, source="127.0.0.1"):
    """The server's answer to the request and a command after an upgrade, up to its close or OK."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    try:
        s.sendall(data)
        head = recv_until(s, b"\r\n\r\n", 30)
        if head.startswith(b"HTTP/1.1 101"):
            s.sendall(masked_text_frame("down Q"))
            return head + recv_until(s, b"OK\r\n", 30)
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return head
            head += chunk
    except (socket.timeout, ConnectionError):
        return None
    finally:
        s.close()


def kept_key(pen):
    with open(pen, "rb") as f:
        found = re.findall(rb'"pairing_key"="([0-9a-f]{32})"', f.read())
    return found[-1].decode() if found else None


def decoded_qr(text):
    at = text.find(":: scan to open ")
    lines = []
    for line in text[at:].split("\n")[2:]:
        if not line or not set(line) <= set(BLOCKS):
            break
        lines.append(line)
    png = os.path.join(tempfile.mkdtemp(prefix="qv_qr_"), "qr.png")
    qr_png(lines, png)
    return subprocess.run(["zbarimg", "-q", "--raw", png], capture_output=True, text=True, timeout=60).stdout.strip()


def main():
    config = tempfile.mkdtemp(prefix="qv_pairing_")
    folder = os.path.join(config, "dornhelm", "framewick")
    os.makedirs(folder)
    pen = os.path.join(folder, "pen.reg")
    with open(pen, "w") as f:
        f.write('"use_mickeys"=dword:00000001\n"pairing"=dword:00000001\n')
    os.chmod(pen, 0o644)
    port = free_port()
    env = {"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": "2", "DISPLAY": "", "XDG_CONFIG_HOME": config}
    logs = []
    with Server(env=env) as server:
        check(server.wait_for("waiting for client connection"), "the server starts with pairing on", server.text)
        key = kept_key(pen)
        check(key is not None, "it keeps a key of 32 hexadecimal digits in pen.reg", open(pen, "rb").read())
        check(stat.S_IMODE(os.stat(pen).st_mode) == 0o600, "pen.reg is readable by its owner only now",
              oct(os.stat(pen).st_mode))
        check('"use_mickeys"=dword:00000001' in open(pen).read(), "and keeps the values it held")
        wrong = "f" * 32 if key != "f" * 32 else "e" * 32
        cases = [
            ("no key", request(port, "/"), "no pairing key from 127.0.0.1"),
            ("no key, from the server's own page", request(port, "/", "http://127.0.0.1:%d" % port),
             "no pairing key from 127.0.0.1"),
            ("a wrong key", request(port, "/?key=" + wrong), "a wrong pairing key from 127.0.0.1"),
            ("a cut key", request(port, "/?key=" + key[:31]), "a wrong pairing key from 127.0.0.1"),
        ]
        for what, data, line in cases:
            before = server.text.count("!! upgrade refused")
            answer = exchange(port, data)
            check(answer == FORBIDDEN, "%s: 403 Forbidden and the connection closed" % what, answer)
            check(server.wait_for("!! upgrade refused", count=before + 1)
                  and server.text[server.text.rindex("!! upgrade refused"):].startswith(
                      "!! upgrade refused (403 Forbidden): " + line),
                  "%s: the log says \"%s\"" % (what, line), server.text[-400:])
        for what, origin in (("no Origin", None), ("another site's page", "https://evil.example"),
                             ("a page from a file", "null")):
            answer = exchange(port, request(port, "/?key=" + key, origin))
            check(answer is not None and answer.startswith(b"HTTP/1.1 101") and answer.endswith(b"OK\r\n"),
                  "the right key, %s: upgraded and its command acknowledged" % what, answer)
        check("GET /?key=" + "*" * 32 + " HTTP/1.1" in server.text, "the logged request shows the key as stars")
        expected = machine_addresses()
        if expected:
            url = "http://%s:%d/" % (expected[0], port)
            check("(the code holds the pairing key)" in server.text, "the scan line says the code holds the key")
            decoded = decoded_qr(server.text)
            check(decoded.startswith("http://") and decoded.endswith("/#key=" + key)
                  and decoded[:-len("#key=" + key)] in re.findall(r":: touchpad page: (\S+)", server.text),
                  "the QR code decodes to the page's address with the key after '#'", (decoded, url))
        else:
            print("skip the QR code: no network address besides loopback")
        server.stop()
        logs.append(server.text)

    # A restart keeps the key: the phone's bookmark still works.
    with Server(env=env) as server:
        check(server.wait_for("waiting for client connection"), "the server starts again", server.text)
        check(kept_key(pen) == key, "the key survives the restart", open(pen, "rb").read())
        answer = exchange(port, request(port, "/?key=" + key, "https://evil.example"))
        check(answer is not None and answer.endswith(b"OK\r\n"), "and the same key is let in", answer)
        server.stop()
        logs.append(server.text)
    check(all(key not in text and wrong not in text for text in logs), "no log line holds a key")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
