"""The certificate of scripts/make-certificate.sh in a browser that trusts only what it is told to:
headless Chromium with the local authority imported into its certificate store (an NSS database
made with certutil), and no flag that ignores certificate errors. Chromium connects over wss://
from a page served over http, and opens the server's own https:// page, which connects back over
wss://. Without the authority in its store, the same browser refuses the connection."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from process_group import end_process  # noqa: E402
from real_clients import SOURCE_DIR, page_report, start_chromium  # noqa: E402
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

        error, replies = page_report("wss://127.0.0.1:%d/" % port, 3, LIMIT, home=trusting)
        check(error == "" and replies == ["OK\r\n"] * 3,
              "Chromium trusting the authority: wss:// from an http page, three OKs", (error, replies))
        error, replies = page_report("wss://127.0.0.1:%d/" % port, 3, LIMIT, home=untrusting)
        check(error != "" and replies == [], "Chromium without the authority: the wss:// connection is refused",
              (error, replies))

        before = secure_upgrades(server)
        browser = start_chromium("https://127.0.0.1:%d/" % port, os.path.join(trusting, "profile"), home=trusting)
        try:
            deadline = time.monotonic() + LIMIT
            while secure_upgrades(server) == before and time.monotonic() < deadline:
                time.sleep(0.1)
        finally:
            end_process(browser, 20)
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
