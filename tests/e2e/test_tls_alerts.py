"""TLS output that standard clients wait for, seen by `openssl s_client -msg`: the protocol_version
alert for a TLS 1.1 client, no_renegotiation for a TLS 1.2 renegotiation, close_notify when the
server closes; a client offering only TLS_AES_128_GCM_SHA256 connects; a TLS client that leaves
right after its handshake leaves no failure in the log. Then every kind of localhost.pem that
cannot give TLS says why in one line and the server serves plain WebSocket, and an encrypted key
never stops the start at a passphrase prompt, even with a terminal."""
import os
import pty
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_clients import no_verify_context, python_websockets  # noqa: E402
from server_harness import (Q_TEST_BIN, Server, check, free_port, masked_frame, recv_until,  # noqa: E402
                            reset_close, self_signed_pem, summary, upgrade_request)


HANDSHAKE_DONE = b"Verify return code"  # s_client prints it once the handshake has finished
UPGRADED = b"101 Switching Protocols"


def s_client(port, options, steps=(), timeout=30):
    """One `openssl s_client -msg` session; `steps` are (text, bytes) pairs: the bytes are written
    once the text has appeared in its output. Everything it printed, once it ends or the time is up."""
    # Its input stays open to the end: s_client would end at its end of input.
    proc = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-msg", *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = b""
    deadline = time.monotonic() + timeout
    steps = list(steps)
    try:
        while time.monotonic() < deadline:
            if steps and steps[0][0] in out:
                proc.stdin.write(steps.pop(0)[1])
                proc.stdin.flush()
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    return out.decode("utf-8", "replace")


def tls_checks(port, server):
    text = s_client(port, ["-tls1_1", "-cipher", "ALL:@SECLEVEL=0"])
    check("alert protocol version" in text, "TLS 1.1: s_client sees the protocol_version alert", text)

    text = s_client(port, ["-tls1_2"], [(HANDSHAKE_DONE, b"R\n")], timeout=10)
    check("<<< TLS 1.2, Alert [length 0002], warning no_renegotiation" in text,
          "TLS 1.2 renegotiation: s_client sees no_renegotiation", text)

    close = masked_frame(b"\x03\xe8", opcode=0x88)
    text = s_client(port, ["-tls1_3"], [(HANDSHAKE_DONE, upgrade_request(port)), (UPGRADED, close)])
    check("101 Switching Protocols" in text and "<<< TLS 1.3, Alert [length 0002], warning close_notify" in text,
          "after the WebSocket close the server sends close_notify", text)
    text = s_client(port, ["-tls1_2"], [(HANDSHAKE_DONE, b"XYZ\r\n\r\n")])
    check("<<< TLS 1.2, Alert [length 0002], warning close_notify" in text,
          "after a request it does not answer the server sends close_notify", text)

    text = s_client(port, ["-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"],
                    [(HANDSHAKE_DONE, upgrade_request(port)), (UPGRADED, b"")], timeout=10)
    check("Cipher is TLS_AES_128_GCM_SHA256" in text and "101 Switching Protocols" in text,
          "a client offering only TLS_AES_128_GCM_SHA256 connects and upgrades", text)

    # A Python client sees the end as an orderly close_notify, not a truncation.
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    tls = no_verify_context().wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False)
    tls.sendall(upgrade_request(port))
    got = b""
    while b"\r\n\r\n" not in got:
        got += tls.recv(4096)
    tls.sendall(close)
    tail = b""
    try:
        while True:
            chunk = tls.recv(4096)
            if not chunk:
                break
            tail += chunk
        orderly = True
    except ssl.SSLEOFError:
        orderly = False
    tls.close()
    check(orderly and tail == b"\x88\x02\x03\xe8", "a Python client reads the close reply, then close_notify",
          (orderly, tail))

    # Clients that leave at once after the handshake, with and without close_notify.
    server.wait_for(".fin  active", 20, server.text.count("SYN from"))
    before = server.text.count(".fin  active")
    earlier = server.text
    for polite in (True, False):
        raw = socket.create_connection(("127.0.0.1", port), timeout=20)
        tls = no_verify_context().wrap_socket(raw, server_hostname="localhost")
        if polite:
            tls.unwrap().close()  # close_notify, then the TCP close
        else:
            tls.close()  # the TCP close alone
    check(server.wait_for(".fin  active", 20, before + 2), "both connections ended", server.text[-2000:])
    failures = [line for line in server.text[len(earlier):].splitlines() if line.startswith("!!") or "tls.recv" in line]
    check(failures == [], "a client leaving after its handshake leaves no failure in the log", failures)
    check(python_websockets("wss://127.0.0.1:%d/" % port, 2) == ["OK\r\n"] * 2, "wss still served")


def stale_code_check():
    """One slot: a plain client resets, then a TLS client's record cannot be opened. The failure
    is reported as the TLS error it is, not with the socket code the reset left to the thread."""
    folder = tempfile.mkdtemp(prefix="qv_tls_stale_")
    self_signed_pem(folder)
    port = free_port()
    try:
        with Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": "1", "DISPLAY": ""}, cwd=folder) as server:
            check(server.wait_for("waiting for client connection"), "a one-slot server starts", server.text)
            plain = socket.create_connection(("127.0.0.1", port), timeout=20)
            plain.sendall(upgrade_request(port))
            recv_until(plain, b"\r\n\r\n", 20)
            reset_close(plain)
            raw = socket.create_connection(("127.0.0.1", port), timeout=20)
            tls = no_verify_context().wrap_socket(raw, server_hostname="localhost")
            tls.sendall(upgrade_request(port))
            got = b""
            while b"\r\n\r\n" not in got:
                got += tls.recv(4096)
            # A record the session cannot open, written under the TLS layer.
            os.write(tls.fileno(), b"\x17\x03\x03\x00\x20" + b"\x00" * 32)
            check(server.wait_for("TLS error", 20), "a TLS failure is reported", server.text[-2000:])
            tail = server.text[server.text.rfind("TLS error") - 40:]
            check("!! recv(" in tail and "^ERROR" not in tail, "the report names the TLS error alone", tail)
            tls.close()
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def pem_variants(folder):
    """localhost.pem files that cannot give TLS, each with the reason the server must give."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out",
                    "cert.pem", "-days", "2", "-subj", "/CN=localhost"], cwd=folder, check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key2.pem", "-out",
                    "cert2.pem", "-days", "2", "-subj", "/CN=localhost"], cwd=folder, check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "weak_key.pem", "-out",
                    "weak_cert.pem", "-days", "2", "-subj", "/CN=localhost", "-sha256"], cwd=folder, check=True,
                   capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", "key.pem", "-aes256", "-passout", "pass:secret", "-out",
                    "encrypted_key.pem"], cwd=folder, check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der"], cwd=folder,
                   check=True, capture_output=True)

    def read(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    return [
        ("an encrypted key", read("cert.pem") + read("encrypted_key.pem"), "its private key is encrypted"),
        ("no key", read("cert.pem"), "it holds no private key"),
        ("no certificate", read("key.pem"), "it holds no certificate"),
        ("a key of another certificate", read("cert.pem") + read("key2.pem"),
         "its private key does not match the certificate"),
        ("a key below the security level", read("weak_cert.pem") + read("weak_key.pem"),
         "too weak for security level 2"),
        ("DER", read("cert.der"), "it holds DER, not PEM text"),
        ("garbage", os.urandom(2000), "it holds no PEM text"),
        ("empty", b"", "the file is empty"),
        ("a folder", None, "it is a folder, not a file"),
    ]


def bad_pem_checks():
    scratch = tempfile.mkdtemp(prefix="qv_pem_")
    try:
        for shows, content, reason in pem_variants(scratch):
            folder = tempfile.mkdtemp(prefix="qv_pem_case_", dir=scratch)
            target = os.path.join(folder, "localhost.pem")
            if content is None:
                os.mkdir(target)
            else:
                with open(target, "wb") as f:
                    f.write(content)
            port = free_port()
            with Server(env={"Q_TEST_PORT": str(port), "DISPLAY": ""}, cwd=folder) as server:
                started = server.wait_for("waiting for client connection")
                lines = [line for line in server.text.splitlines() if line.startswith("!! localhost.pem: ")]
                served = started and python_websockets("ws://127.0.0.1:%d/" % port, 1) == ["OK\r\n"]
                check(started and len(lines) == 1 and reason in lines[0] and lines[0].endswith("serving WS only")
                      and "WS  max connections" in server.text and served,
                      "localhost.pem with %s: one line says why, WS is served (%r)" % (shows, lines), server.text)
                server.stop()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def no_prompt_with_a_terminal():
    """An encrypted key with the server on a terminal: the start goes on to the bind line."""
    scratch = tempfile.mkdtemp(prefix="qv_pem_tty_")
    try:
        shows, content, reason = pem_variants(scratch)[0]
        with open(os.path.join(scratch, "localhost.pem"), "wb") as f:
            f.write(content)
        port = free_port()
        master, slave = pty.openpty()
        proc = subprocess.Popen([Q_TEST_BIN], cwd=scratch, stdin=slave, stdout=slave, stderr=slave,
                                env=dict(os.environ, Q_TEST_PORT=str(port), DISPLAY=""), start_new_session=True)
        os.close(slave)
        out = b""
        deadline = time.monotonic() + 20
        while b"waiting for client connection" not in out and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    out += os.read(master, 65536)
                except OSError:
                    break
        text = out.decode("utf-8", "replace")
        check("waiting for client connection" in text and "pass phrase" not in text.lower() and reason in text,
              "an encrypted key on a terminal: no prompt, the reason, and the server starts", text)
        os.write(master, b"q")  # the stop key
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        os.close(master)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    folder = tempfile.mkdtemp(prefix="qv_tls_alerts_")
    self_signed_pem(folder)
    port = free_port()
    try:
        with Server(env={"Q_TEST_PORT": str(port), "DISPLAY": ""}, cwd=folder) as server:
            if server.wait_for("waiting for client connection"):
                tls_checks(port, server)
            check("WS WSS  max connections" in server.text, "the server offers TLS", server.text)
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    stale_code_check()
    bad_pem_checks()
    no_prompt_with_a_terminal()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
