"""Fault: a TLS client that closes its connection without a close_notify (as browsers and
Python's ssl do when they simply close the socket) must end silently, like a plain client's
orderly close, whatever an earlier connection of the same slot left as the thread's last socket
error. One slot, so that every connection runs on the same reader thread: each TLS close
follows a plain client's reset, whose teardown leaves ENOTCONN (10057) behind."""
import os
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_clients import no_verify_context  # noqa: E402
from server_harness import (OK_FRAME, Server, check, free_port, masked_text_frame, recv_until,  # noqa: E402
                            reset_close, self_signed_pem, summary, upgrade_request, wait_idle, ws_connect)

ROUNDS = 5


def main():
    port = free_port()
    folder = tempfile.mkdtemp(prefix="qv_tls_close_")
    self_signed_pem(folder)
    ctx = no_verify_context()
    acknowledged = 0
    with Server(cwd=folder, env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": "1"}) as server:
        check(server.wait_for("WS WSS  max connections: 1", 30), "the server offers WSS", server.text)
        if not server.text.count("WS WSS"):
            return summary()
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
    check(acknowledged == ROUNDS, "every TLS client acknowledged (%d of %d)" % (acknowledged, ROUNDS))
    check(idle, "every connection ended")
    check(not reports, "TLS closes without close_notify end silently (log: %s)" % reports[:2])
    return summary()


if __name__ == "__main__":
    sys.exit(main())
