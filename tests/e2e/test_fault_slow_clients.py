"""Faults: slow clients cannot keep others out. 32 clients that send a page request a byte every
3 s, and reconnect when cut, take the 32 slots, from one loopback address and from 32 addresses
of 127.0.0.0/8; a well-behaved client that connects meanwhile (from 127.0.0.1) is served every
time and its command acknowledged: an address may hold only a few waiting slots (a newcomer of
one that holds more makes the longest waiting of them close), and when every slot is taken the
connection that has waited longest for its upgrade makes room for the newcomer. The same with
1024 slots held by 1024 idle sockets (four from each of 256 addresses). An upgraded connection, idle meanwhile, is never closed.
Prints how long each probe waited."""
import os
import resource
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (OK_FRAME, Server, check, free_port, masked_text_frame, recv_until,  # noqa: E402
                            summary, upgrade_request, ws_connect)

# The method goes at once (the server closes a connection whose first bytes are no method it
# serves); the rest of the request comes a byte at a time.
METHOD = b"GET "
SLOW = b"/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
BYTE_EVERY_S = 3.0
PROBES = 5
# A probe not served in this long is a failure: below the upgrade limit (10 s), so that a probe
# served only because the limit cut a slow client does not count. The figures show the real waits.
LIMIT_S = 8.0


class SlowClients:
    """Each client sends SLOW a byte every 3 s and reconnects, from its address, when cut."""

    def __init__(self, port, sources):
        self.port, self.stop, self.connects = port, threading.Event(), 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(src,), daemon=True) for src in sources]
        for t in self.threads:
            t.start()

    def run(self, source):
        while not self.stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5, source_address=(source, 0))
            except OSError:
                self.stop.wait(0.05)
                continue
            with self.lock:
                self.connects += 1
            try:
                s.sendall(METHOD)
                for i in range(len(SLOW)):
                    s.sendall(SLOW[i:i + 1])
                    s.settimeout(BYTE_EVERY_S)
                    try:
                        if s.recv(1) == b"":
                            break  # cut by the server
                    except socket.timeout:
                        pass
                    if self.stop.is_set():
                        break
            except OSError:
                pass
            finally:
                s.close()
            self.stop.wait(0.05)  # bounds the load of a client that is cut at once

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(10)


def probe(port):
    """Seconds until a new client is upgraded and its command acknowledged; None if not at all."""
    started = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT_S)
        s.sendall(upgrade_request(port))
        head = recv_until(s, b"\r\n\r\n", LIMIT_S)
        if not head.startswith(b"HTTP/1.1 101"):
            return None
        s.sendall(masked_text_frame("down Q"))
        ok = recv_until(s, b"OK\r\n", LIMIT_S).endswith(OK_FRAME)
        s.close()
        return time.monotonic() - started if ok else None
    except OSError:
        return None


def probes(port, label):
    waits = []
    for _ in range(PROBES):
        waits.append(probe(port))
        time.sleep(0.5)  # probes spread over the slow clients' pace, not a wait for a condition
    served = [w for w in waits if w is not None]
    print("%s: probes served %d of %d, waits %s s" % (label, len(served), len(waits),
                                                     ", ".join("%.2f" % w if w is not None else "-" for w in waits)))
    check(len(served) == len(waits), "%s: every well-behaved client is served and acknowledged" % label, waits)


def started_server(connections):
    """A server on a free port, and the port; another test may take the port between the look
    and the bind: then again on another one."""
    for _ in range(5):
        port = free_port()
        server = Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": str(connections), "DISPLAY": ""})
        if server.wait_for("waiting for client connection", 60):
            return server, port
        server.__exit__(None, None, None)
        if "bind(so" not in server.text:
            break
    return server, port


def slow_run(sources, label):
    server, port = started_server(32)
    with server:
        check(server.wait_for("waiting for client connection"), "%s: the server starts" % label, server.text)
        quiet = ws_connect(port)  # an upgraded client, idle through the run
        slow = SlowClients(port, sources)
        try:
            deadline = time.monotonic() + 30
            while slow.connects < 2 * len(sources) and time.monotonic() < deadline:
                time.sleep(0.05)
            check(server.wait_for("active 32/32", 30) or len(set(sources)) == 1,
                  "%s: the slow clients take every slot" % label, server.text[-600:])
            probes(port, label)
        finally:
            slow.end()
        quiet.sendall(masked_text_frame("down Q"))
        check(recv_until(quiet, b"OK\r\n", 20) == OK_FRAME, "%s: the idle upgraded client is still served" % label)
        quiet.close()
        text = server.text
        print("%s: %d connections of the slow clients; %d eviction and %d cap lines in the log" % (
            label, slow.connects, text.count("closed for a newcomer"), text.count("is closed for its newest")))
        addresses = len(set(sources))
        check(text.count("closed for a newcomer") <= addresses and text.count("is closed for its newest") <= addresses,
              "%s: closes are said once per address" % label)
        server.stop()


def idle_run():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server, port = started_server(1024)
    with server:
        check(server.wait_for("waiting for client connection"), "1024 slots: the server starts", server.text)
        # Four from each of 256 addresses: as many as one address may keep waiting.
        idle = [socket.create_connection(("127.0.0.1", port), timeout=30,
                                         source_address=("127.0.1.%d" % (i // 4), 0)) for i in range(1024)]
        check(server.wait_for("active 1024/1024", 60), "1024 idle sockets take every slot", server.text[-400:])
        probes(port, "1024 slots, 1024 idle sockets")
        for s in idle:
            s.close()
        server.stop()


def main():
    runs = sys.argv[1:] or ["one", "many", "idle"]
    if "one" in runs:
        slow_run(["127.0.0.1"] * 32, "32 slow clients from 127.0.0.1")
    if "many" in runs:
        slow_run(["127.0.0.%d" % (2 + i) for i in range(32)], "32 slow clients from 32 addresses")
    if "idle" in runs:
        idle_run()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
