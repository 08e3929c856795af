"""Acknowledgement latency and command throughput of the server under load, by connection count.

For each count of connections (1, 32, 256, 1024), every client sends ROUNDS commands, one at a
time, each waiting for its acknowledgement; prints commands per second over all clients and the
latency from a command's send to its acknowledgement (median, 99th percentile, maximum), with
the server's resident memory and thread count while loaded. No display: commands are carried
out and acknowledged, synthetic input is off. The clients are one asyncio loop in Python: with many
connections the figures are bounded by the client as much as by the server.
Usage: /usr/bin/python3 bench/load_acks.py [build folder]"""
import asyncio
import os
import resource
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
os.environ.setdefault("Q_TEST_BIN", os.path.join(build, "tests", "q_velloro_test"))
from server_harness import OK_FRAME, Server, free_port, masked_frame, process_counts, upgrade_request  # noqa: E402

COUNTS = (1, 32, 256, 1024)
ROUNDS = 50
COMMAND = masked_frame(b"touchmove 1,0")


async def client(port, latencies, ready, go):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(upgrade_request(port))
    data = b""
    while b"\r\n\r\n" not in data:
        data += await reader.read(4096)
    ready.append(1)
    await go.wait()
    buffer = b""
    for _ in range(ROUNDS):
        t = time.perf_counter()
        writer.write(COMMAND)
        while OK_FRAME not in buffer:
            buffer += await reader.read(4096)
        buffer = buffer.replace(OK_FRAME, b"", 1)
        latencies.append(time.perf_counter() - t)
    writer.close()


async def load(port, n, pid):
    latencies, ready = [], []
    go = asyncio.Event()
    tasks = [asyncio.create_task(client(port, latencies, ready, go)) for _ in range(n)]
    while len(ready) < n:
        await asyncio.sleep(0.01)
    started = time.perf_counter()
    go.set()
    loaded = None
    while not all(t.done() for t in tasks):
        if loaded is None and len(latencies) > n * ROUNDS // 2:
            loaded = process_counts(pid)
        await asyncio.sleep(0.005)
    await asyncio.gather(*tasks)
    return latencies, time.perf_counter() - started, loaded or process_counts(pid)


def main():
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    print("%6s %12s %10s %10s %10s %12s %8s" % ("conns", "commands/s", "median ms", "p99 ms", "max ms",
                                               "resident KiB", "threads"))
    for n in COUNTS:
        port = free_port()
        with Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": str(max(n, 32)),
                         "Q_TEST_PROGRESS": "0", "Q_TEST_VERBOSE": "0", "DISPLAY": ""}) as server:
            if not server.wait_for(":: waiting for client connection", 60):
                raise SystemExit("the server did not start: " + server.text[-500:])
            latencies, elapsed, counts = asyncio.run(load(port, n, server.proc.pid))
            latencies.sort()
            ms = lambda q: 1000 * latencies[min(len(latencies) - 1, int(q * len(latencies)))]  # noqa: E731
            print("%6d %12.0f %10.3f %10.3f %10.3f %12d %8d" % (n, len(latencies) / elapsed, ms(0.5), ms(0.99),
                                                              1000 * latencies[-1], counts[2], counts[1]))
            server.stop()


if __name__ == "__main__":
    main()
