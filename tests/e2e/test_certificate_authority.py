"""The certificate of scripts/make-certificate.sh in a browser that trusts only what it is told to:
headless Chromium with the local authority imported into its certificate store (an NSS database
made with certutil), and no flag that ignores certificate errors. Chromium connects over wss://
from a page served over http, and opens the server's own https:// page, which connects back over
wss://. Without the authority in its store, the same browser refuses the connection."""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import parse_qs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_clients import PAGE, SOURCE_DIR  # noqa: E402
from server_harness import Server, check, free_port, keep_log_if_failed, summary  # noqa: E402

LIMIT = 120


def nss_home(authority=None):
    """A home folder whose NSS database (the one Chromium reads on Linux) trusts `authority`."""
    home = tempfile.mkdtemp(prefix="qv_nss_")
    db = "sql:" + os.path.join(home, ".pki", "nssdb")
    os.makedirs(os.path.join(home, ".pki", "nssdb"))
    subprocess.run(["certutil", "-N", "-d", db, "--empty-password"], check=True, capture_output=True, timeout=60)
    if authority:
        subprocess.run(["certutil", "-A", "-d", db, "-n", "q_velloro local authority", "-t", "C,,", "-i", authority],
                       check=True, capture_output=True, timeout=60)
    return home


def chromium(home, url):
    """Headless Chromium with `home` as its home folder, opening `url`; the process."""
    args = [shutil.which("chromium") or "/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + os.path.join(home, "profile")]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium will not start as root otherwise
    args.append(url)
    return subprocess.Popen(args, env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def end(browser):
    browser.terminate()
    try:
        browser.wait(20)
    except subprocess.TimeoutExpired:
        browser.kill()
        browser.wait()


def page_to_wss(home, wss_url, messages=3):
    """A page served here over http connects to `wss_url`: (error, replies) as the page reports."""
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
                body = (PAGE % (wss_url, messages, messages)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    browser = chromium(home, "http://127.0.0.1:%d/" % httpd.server_address[1])
    try:
        got.wait(LIMIT)
    finally:
        end(browser)
        httpd.shutdown()
    return results[0] if results else ("no report", [])


def secure_upgrades(server):
    """Upgrades answered to a page of https:// (which may only connect back over wss://): the log's
    101 answers after a request with such an Origin. The log's "WSS" line is no witness, since the
    server writes it only while no other connection came or went, and the page's icon fetch may."""
    count, origin = 0, ""
    for line in server.text.split("\n"):
        if line.startswith("Origin: "):
            origin = line[len("Origin: "):].strip()
        elif line.startswith("HTTP/1.1 101 "):
            count += origin.startswith("https://")
            origin = ""
    return count


def main():
    folder = tempfile.mkdtemp(prefix="qv_ca_")
    made = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "make-certificate.sh"), folder],
                          capture_output=True, text=True, timeout=120)
    check(made.returncode == 0 and os.path.exists(os.path.join(folder, "localhost.pem")),
          "make-certificate.sh makes the authority and localhost.pem", made.stdout + made.stderr)
    text = subprocess.run(["openssl", "x509", "-in", os.path.join(folder, "localhost.pem"), "-noout", "-text"],
                          capture_output=True, text=True).stdout
    check("CA:FALSE" in text and "TLS Web Server Authentication" in text and "DNS:localhost" in text
          and "IP Address:127.0.0.1" in text, "the server certificate: CA:FALSE, serverAuth, localhost and 127.0.0.1",
          text)
    authority = os.path.join(folder, "q_velloro-ca.pem")
    port = free_port()
    trusting, untrusting = nss_home(authority), nss_home()
    with Server(env={"Q_TEST_PORT": str(port), "DISPLAY": ""}, cwd=folder) as server:
        check(server.wait_for("WS WSS", 60), "the server loads localhost.pem", server.text)
        check(server.wait_for("waiting for client connection", 60), "the server starts", server.text)

        error, replies = page_to_wss(trusting, "wss://127.0.0.1:%d/" % port)
        check(error == "" and replies == ["OK\r\n"] * 3,
              "Chromium trusting the authority: wss:// from an http page, three OKs", (error, replies))
        error, replies = page_to_wss(untrusting, "wss://127.0.0.1:%d/" % port)
        check(error != "" and replies == [], "Chromium without the authority: the wss:// connection is refused",
              (error, replies))

        before = secure_upgrades(server)
        browser = chromium(trusting, "https://127.0.0.1:%d/" % port)
        try:
            deadline = time.monotonic() + LIMIT
            while secure_upgrades(server) == before and time.monotonic() < deadline:
                time.sleep(0.1)
        finally:
            end(browser)
        check(secure_upgrades(server) > before,
              "Chromium trusting the authority: the https:// page loads and connects back over wss://",
              server.text)
        keep_log_if_failed(server)
        server.stop()
    for home in (trusting, untrusting):
        shutil.rmtree(home, ignore_errors=True)
    shutil.rmtree(folder, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
