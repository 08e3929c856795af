"""Fault: a TLS client that closes its connection without a close_notify (as browsers and
Python's ssl do when they simply close the socket) must end silently, like a plain client's
orderly close, whatever an earlier connection of the same slot left as the thread's last socket
error. One slot, so that every connection runs on the same reader thread: each TLS close
follows a plain client's reset, whose teardown leaves ENOTCONN (10057) behind."""
import os
import socket
import ssl
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (OK_FRAME, Server, free_port, masked_text_frame, recv_until,  # noqa: E402
                            reset_close, self_signed_pem, upgrade_request, wait_idle, ws_connect)

ROUNDS = 5


def main():
    port = free_port()
    folder = tempfile.mkdtemp(prefix="qv_tls_close_")
    self_signed_pem(folder)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    acknowledged = 0
    with Server(cwd=folder, env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": "1"}) as server:
        if not server.wait_for("WS WSS  max connections: 1", 30):
            print("FAIL the server offers WSS\n0 passed, 1 failed")
            return 1
        ended = True
        for i in range(ROUNDS):
            plain = ws_connect(port)
            plain.sendall(masked_text_frame("down Q"))
            recv_until(plain, b"OK\r\n")
            reset_close(plain)
            ended = wait_idle(server, 2 * i + 1, 30) and ended
            tls = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                                  server_hostname="localhost")
            tls.sendall(upgrade_request(port))
            recv_until(tls, b"\r\n\r\n")
            tls.sendall(masked_text_frame("down Q"))
            acknowledged += recv_until(tls, b"OK\r\n").endswith(OK_FRAME)
            tls.close()  # no close_notify: the socket is simply closed
            ended = wait_idle(server, 2 * i + 2, 30) and ended
        idle = ended
        reports = [line for line in server.text.split("\n") if line.startswith("!! recv") or "^ERROR" in line]
        server.stop()
    results = [
        (acknowledged == ROUNDS, "every TLS client acknowledged (%d of %d)" % (acknowledged, ROUNDS)),
        (idle, "every connection ended"),
        (not reports, "TLS closes without close_notify end silently (log: %s)" % reports[:2]),
    ]
    for ok, what in results:
        print(("ok   " if ok else "FAIL ") + what)
    failed = sum(1 for ok, _ in results if not ok)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
