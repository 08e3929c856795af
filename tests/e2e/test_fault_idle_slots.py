"""Faults: sockets that never complete their upgrade (one that sends nothing, one that stops
inside its ClientHello, one that finishes the TLS handshake and sends no request) take every slot
but one, which an upgraded client holds. A client that comes meanwhile waits in the backlog: the
idle socket that has waited longest makes room for it at once, and it is served. The server, with
its upgrade limit shortened for the test, closes the other two once the limit has passed, never
before, and the upgraded client, idle for longer than the limit, still is served."""
import os
import shutil
import socket
import ssl
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_clients import no_verify_context  # noqa: E402
from server_harness import (OK_FRAME, Server, check, free_port, masked_text_frame, recv_until,  # noqa: E402
                            self_signed_pem, summary, upgrade_request, ws_connect)

LIMIT_S = 1.5
SLOTS = 4


def client_hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = no_verify_context().wrap_bio(incoming, outgoing, server_side=False)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def closed_by_server(sock, timeout=30.0):
    """Seconds until the server ends the connection (its close or reset), None if it does not."""
    started = time.monotonic()
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
    except (ConnectionError, ssl.SSLError):
        pass
    except socket.timeout:
        return None
    return time.monotonic() - started


def main():
    folder = tempfile.mkdtemp(prefix="qv_idle_")
    self_signed_pem(folder)
    port = free_port()
    env = {"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": str(SLOTS), "DISPLAY": "",
           "Q_TEST_UPGRADE_LIMIT_MS": str(int(LIMIT_S * 1000))}
    try:
        with Server(env=env, cwd=folder) as server:
            check(server.wait_for("WS WSS  max connections: %d" % SLOTS), "the server starts with TLS", server.text)
            upgraded = ws_connect(port)
            upgraded.sendall(masked_text_frame("down Q"))
            check(recv_until(upgraded, b"OK\r\n", 20) == OK_FRAME, "the upgraded client is served")

            silent = socket.create_connection(("127.0.0.1", port), timeout=20)
            started = time.monotonic()
            hello = client_hello()
            half_hello = socket.create_connection(("127.0.0.1", port), timeout=20)
            half_hello.sendall(hello[:len(hello) // 2])
            no_request = no_verify_context().wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20),
                                                         server_hostname="localhost")
            check(server.wait_for("active %02d/%02d" % (SLOTS, SLOTS), 20), "every slot is taken")
            waiting = socket.create_connection(("127.0.0.1", port), timeout=20)  # in the backlog
            waiting.sendall(upgrade_request(port))

            # Every slot taken and a newcomer in the backlog: one of the idle sockets (the one
            # that has waited longest; the three came within moments) makes room for it at once.
            response = recv_until(waiting, b"\r\n\r\n", 20)
            waiting.sendall(masked_text_frame("down Q"))
            ok = recv_until(waiting, b"OK\r\n", 20)
            check(response.startswith(b"HTTP/1.1 101") and ok == OK_FRAME,
                  "the client that waited in the backlog is served in a freed slot", (response, ok))
            check(server.wait_for(":: every slot is taken: the connection of 127.0.0.1 that waited longest for "
                                  "its upgrade is closed for a newcomer") and
                  server.text.count("waited longest for its upgrade") == 1,
                  "one idle socket made room for it, and the log says so once", server.text[-1500:])
            waiting.close()

            idle = (("sends nothing", silent), ("stops inside its ClientHello", half_hello),
                    ("finishes the TLS handshake and sends no request", no_request))
            evicted = [name for name, sock in idle if closed_by_server(sock, 0.5 * LIMIT_S) is not None
                       and time.monotonic() - started < LIMIT_S - 0.05]
            check(len(evicted) <= 1, "at most the one that made room is closed before the limit", evicted)
            for name, sock in idle:
                if name in evicted:
                    sock.close()
                    continue
                took = closed_by_server(sock)
                elapsed = time.monotonic() - started
                check(took is not None and elapsed >= LIMIT_S - 0.05,
                      "a socket that %s is closed once the limit has passed (after %.2f s)" % (name, elapsed))
                sock.close()

            idle_for = time.monotonic() - started
            upgraded.sendall(masked_text_frame("down Q"))
            check(recv_until(upgraded, b"OK\r\n", 20) == OK_FRAME and idle_for > LIMIT_S,
                  "the upgraded client, idle for %.1f s, is still served" % idle_for)
            upgraded.close()
            check(server.wait_for(".fin  active 00/%02d" % SLOTS, 20), "every slot is free again", server.text[-2000:])
            failures = [line for line in server.text.splitlines() if line.startswith("!!")]
            check(failures == [], "the closes leave no failure in the log", failures)
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
