"""Faults: sockets that never complete their upgrade (one that sends nothing, one that stops
inside its ClientHello, one that finishes the TLS handshake and sends no request) take every slot
but one, which an upgraded client holds. A client that comes meanwhile waits in the backlog: the
idle socket that has waited longest makes room for it at once, and it is served. The server, with
its upgrade limit shortened for the test, closes the other two once the limit has passed, never
before (each timed from its own connection), and the upgraded client, idle for longer than the
limit, still is served."""
import os
import selectors
import shutil
import socket
import ssl
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_clients import client_hello, no_verify_context  # noqa: E402
from server_harness import (OK_FRAME, Server, check, free_port, masked_text_frame, recv_until,  # noqa: E402
                            self_signed_pem, summary, upgrade_request, ws_connect)

LIMIT_S = 1.5
SLOTS = 4


def close_times(socks, timeout=30.0):
    """Watches every socket at once: for each, the seconds from its own start (the time given with
    it) until the server ended the connection (its close or reset), None if it did not."""
    ended = {}
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as sel:
        for sock, began in socks:
            sock.setblocking(False)
            sel.register(sock, selectors.EVENT_READ, began)
        while len(ended) < len(socks) and time.monotonic() < deadline:
            for key, _ in sel.select(max(0.0, deadline - time.monotonic())):
                sock = key.fileobj
                try:
                    if sock.recv(4096):
                        continue
                except (BlockingIOError, ssl.SSLWantReadError):
                    continue
                except (ConnectionError, ssl.SSLError):
                    pass
                ended[sock] = time.monotonic() - key.data
                sel.unregister(sock)
    return [ended.get(sock) for sock, _ in socks]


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

            # Each socket's time runs from just before its own connection: the server's limit runs
            # from its accept, and is each socket's own.
            silent_began = time.monotonic()
            silent = socket.create_connection(("127.0.0.1", port), timeout=20)
            hello = client_hello()
            half_began = time.monotonic()
            half_hello = socket.create_connection(("127.0.0.1", port), timeout=20)
            half_hello.sendall(hello[:len(hello) // 2])
            no_request_began = time.monotonic()
            no_request = no_verify_context().wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20),
                                                         server_hostname="localhost")
            started = silent_began
            check(server.wait_for("active %02d/%02d" % (SLOTS, SLOTS), 20), "every slot is taken")
            waiting = socket.create_connection(("127.0.0.1", port), timeout=20)  # in the backlog
            waiting.sendall(upgrade_request(port))

            # Every slot taken and a newcomer in the backlog: the idle socket that has waited
            # longest (the silent one, the first to come) makes room for it once it has gone a
            # second without its request.
            waiting.settimeout(20)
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

            cases = (("sends nothing", silent, silent_began), ("stops inside its ClientHello", half_hello, half_began),
                     ("finishes the TLS handshake and sends no request", no_request, no_request_began))
            took = close_times([(sock, began) for _, sock, began in cases])
            check(took[0] is not None,
                  "the socket that waited longest (it sends nothing) made room (after %s s)"
                  % ("%.2f" % took[0] if took[0] is not None else "no close in 30"))
            for (name, sock, _), after in list(zip(cases, took))[1:]:
                check(after is not None and after >= LIMIT_S,
                      "a socket that %s is closed once the limit has passed, never before (after %s s)"
                      % (name, "%.2f" % after if after is not None else "no close in 30"))
            for _, sock, _ in cases:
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
