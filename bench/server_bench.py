"""Start-up time and resident memory of the server, for 32 and for 1024 slots.

Prints, per slot count: the time from the program's start to its bind line, the resident memory
when idle, and the resident memory with every slot holding an upgraded connection.
Usage: /usr/bin/python3 bench/server_bench.py [build folder]"""
import os
import resource
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
os.environ.setdefault("Q_TEST_BIN", os.path.join(build, "tests", "q_velloro_test"))
from server_harness import Server, free_port, process_counts, ws_connect  # noqa: E402

RUNS = 5


def rss_kib(pid):
    return process_counts(pid)[2]


def one(slots):
    port = free_port()
    started = time.monotonic()
    with Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": str(slots),
                     "Q_TEST_PROGRESS": "0", "Q_TEST_VERBOSE": "0"}) as server:
        if not server.wait_for(":: bind(", 30):
            raise SystemExit("no bind line: " + server.text)
        to_bind = time.monotonic() - started
        server.wait_for("waiting for client connection", 30)
        time.sleep(0.3)
        idle = rss_kib(server.proc.pid)
        clients = [ws_connect(port, 30) for _ in range(slots)]
        time.sleep(0.3)
        full = rss_kib(server.proc.pid)
        for c in clients:
            c.close()
    return to_bind, idle, full


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print("%-6s %18s %14s %18s" % ("slots", "start to bind ms", "idle RSS MiB", "all connected MiB"))
    for slots in (32, 1024):
        results = [one(slots) for _ in range(RUNS)]
        results.sort()
        to_bind, idle, full = results[len(results) // 2]
        print("%-6d %18.1f %14.1f %18.1f" % (slots, to_bind * 1000, idle / 1024, full / 1024))
    print("(median of %d runs; the time includes starting the process)" % RUNS)


main()
