"""Load: 1024 connections held at once, each sending commands, while other clients connect,
send and close (orderly or by reset) on the slots left; one client moves the pointer on Xvfb,
which is read back. Afterwards every command was carried out once (one log line each: every
message is longer than the 64 bytes the interpreter notes as truncated) and acknowledged, the
active count is back to 0, no descriptor or thread is lost, and a new client is served."""
import asyncio
import os
import resource
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (OK_FRAME, Server, Xvfb, back_to_zero, free_port, masked_frame,  # noqa: E402
                            process_counts, resting_counts, served_after, unread_by_server, upgrade_request,
                            check, failures, summary)

SLOTS = 1024
HELD = SLOTS - 24          # the rest of the slots serve the clients that come and go
ROUNDS = 8                 # commands per held client
CHURNERS = 12              # clients that come and go, each this many times:
CHURN_EACH = 25
TRACER_STEPS = 150         # pointer steps of the one client that moves the pointer
STEP_TIMEOUT = 60.0        # for one acknowledgement, on a loaded 2-core machine
PAD = b"\ntap L" * 10      # unknown records: the message is over 64 bytes, the command the same
LOAD_COMMAND = b"scroll 0,0" + PAD
TRACER_COMMAND = b"touchmove 1,0" + PAD
SETTLE_PING = b"settle"
SETTLE_PONG = b"\x8a\x06" + SETTLE_PING

class Client:
    """One WebSocket client on asyncio streams that counts its acknowledgements."""

    def __init__(self, port):
        self.port = port
        self.sent = 0
        self.acks = 0
        self.greetings = 0  # acknowledgements before the first message: a slot's writer that
        self.buffer = b""   # was still serving its previous connection greets the next one

    async def open(self):
        self.reader, self.writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.port), 60)
        self.writer.write(upgrade_request(self.port))
        while b"\r\n\r\n" not in self.buffer:
            chunk = await asyncio.wait_for(self.reader.read(4096), 60)
            if not chunk:
                raise ConnectionError("closed during the upgrade")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101 Switching Protocols"):
            raise ConnectionError("no upgrade: %r" % head[:80])
        # An acknowledgement before any message would be another connection's: none may come.
        # One later than this look shows as one too many at the settle.
        try:
            self.buffer += await asyncio.wait_for(self.reader.read(4096), 0.05)
        except asyncio.TimeoutError:
            pass
        self.count()
        self.greetings = self.acks

    def count(self):
        n = self.buffer.count(OK_FRAME)
        self.acks += n
        self.buffer = self.buffer.replace(OK_FRAME, b"")

    async def command(self, text):
        """Sends one message and waits until the acknowledgements cover every message sent."""
        self.writer.write(masked_frame(text))
        self.sent += 1
        deadline = time.monotonic() + STEP_TIMEOUT
        while self.acks - self.greetings < self.sent:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no acknowledgement for message %d" % self.sent)
            chunk = await asyncio.wait_for(self.reader.read(4096), left)
            if not chunk:
                raise ConnectionError("closed after %d messages" % self.sent)
            self.buffer += chunk
            self.count()

    async def settle(self):
        """A ping with a payload, and every byte up to its pong: the server sends a batch's
        acknowledgement before the pong of a later ping, so all it owes has arrived then, and
        `acks` is exact."""
        self.writer.write(masked_frame(SETTLE_PING, opcode=0x89))
        deadline = time.monotonic() + STEP_TIMEOUT
        while SETTLE_PONG not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no pong after %d messages" % self.sent)
            chunk = await asyncio.wait_for(self.reader.read(4096), left)
            if not chunk:
                raise ConnectionError("closed before the pong")
            self.buffer += chunk
        before, self.buffer = self.buffer.split(SETTLE_PONG, 1)
        self.buffer = before
        self.count()
        self.pong_ok = self.buffer == b""  # nothing but acknowledgements before it

    async def close(self, reset=False):
        if reset:
            # A reset discards what the server has not read. The acknowledgement awaited may have
            # been a greeting that came late, so the command may not have been read yet.
            sock = self.writer.get_extra_info("socket")
            deadline = time.monotonic() + STEP_TIMEOUT
            while unread_by_server(sock) and time.monotonic() < deadline:
                await asyncio.sleep(0.005)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.writer.close()


async def held_client(port, started, go, results):
    c = Client(port)
    try:
        await c.open()
        started.append(c)
        await go.wait()
        for _ in range(ROUNDS):
            await c.command(LOAD_COMMAND)
        await c.settle()
        results.append(c)
    except Exception as e:  # noqa: BLE001 -- every kind of failure counts against the run
        results.append(e)
    return c


async def churner(port, n, results):
    """Comes and goes: waits for its acknowledgement and closes, or resets, or closes at once
    after sending (its command still arrives before the close)."""
    for i in range(CHURN_EACH):
        c = Client(port)
        try:
            await c.open()
            way = (i + n) % 3
            if way == 2:
                c.writer.write(masked_frame(LOAD_COMMAND))
                c.sent += 1
                c.impatient = True
                await c.writer.drain()
            else:
                await c.command(LOAD_COMMAND)
                await c.settle()
            await c.close(reset=way == 1)
            results.append(c)
        except Exception as e:  # noqa: BLE001
            results.append(e)
            if hasattr(c, "writer"):
                await c.close()  # a failed client must not hold its slot and skew the counts after it


async def tracer(port, results):
    c = Client(port)
    try:
        await c.open()
        for _ in range(TRACER_STEPS):
            await c.command(TRACER_COMMAND)
        await c.settle()
        results.append(c)
    except Exception as e:  # noqa: BLE001
        results.append(e)
    return c


async def run(port):
    started, held_results, churn_results, tracer_results = [], [], [], []
    go = asyncio.Event()
    t0 = time.monotonic()
    held = [asyncio.create_task(held_client(port, started, go, held_results)) for _ in range(HELD)]
    while len(started) + len(held_results) < HELD and time.monotonic() - t0 < 120:
        await asyncio.sleep(0.05)
    connect_time = time.monotonic() - t0
    t1 = time.monotonic()
    go.set()
    others = [asyncio.create_task(churner(port, n, churn_results)) for n in range(CHURNERS)]
    tracing = asyncio.create_task(tracer(port, tracer_results))
    clients = await asyncio.gather(*held)
    await asyncio.gather(*others)
    clients.append(await tracing)
    run_time = time.monotonic() - t1
    open_ones = [c for c in clients if hasattr(c, "writer")]
    for c in open_ones:
        await c.close()
    # The sockets are closed on the loop's next turns.
    await asyncio.wait_for(asyncio.gather(*(c.writer.wait_closed() for c in open_ones),
                                          return_exceptions=True), 120)
    return len(started), held_results, churn_results, tracer_results, connect_time, run_time


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port = free_port()
    with Xvfb() as x, Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": str(SLOTS),
                                  "DISPLAY": x.display, "XDG_CONFIG_HOME": "/nonexistent"}) as server:
        check(server.wait_for("waiting for client connection", 60), "the server starts with %d slots" % SLOTS)
        x.move_pointer(100, 500)
        deadline = time.monotonic() + 20
        while x.pointer() != (100, 500) and time.monotonic() < deadline:
            time.sleep(0.05)
        before = resting_counts(server, port)
        held_count, held, churn, trace, connect_time, run_time = asyncio.run(run(port))

        errors = [r for r in held + churn + trace if isinstance(r, Exception)]
        ok = [r for r in held + churn + trace if not isinstance(r, Exception)]
        sent = sum(c.sent for c in ok)
        awaited = sum(c.sent for c in ok if not getattr(c, "impatient", False))
        settled = [c for c in ok if not getattr(c, "impatient", False)]
        acks = sum(c.acks - c.greetings for c in settled)
        inexact = [(c.sent, c.acks, c.greetings) for c in settled if c.acks != c.sent or c.greetings
                   or not getattr(c, "pong_ok", False)]
        greetings = sum(c.greetings for c in ok)
        connections = HELD + CHURNERS * CHURN_EACH + 1
        idle, idle_detail, _ = back_to_zero(server, port, connections, 300)
        after = process_counts(server.proc.pid)
        carried_out = server.text.count("... (truncated)")
        pointer = x.pointer()

        print("connections held at once: %d of %d (connected in %.1f s)" % (held_count, HELD, connect_time))
        print("clients that came and went: %d (a third each: closing, resetting, closing without waiting)"
              % (CHURNERS * CHURN_EACH))
        print("commands sent %d, carried out %d; awaited %d, acknowledged %d, greetings %d (%.1f s, %.0f commands/s)"
              % (sent, carried_out, awaited, acks, greetings, run_time, sent / run_time if run_time else 0))
        print("pointer after %d steps of +1: %s" % (TRACER_STEPS, pointer))
        print("descriptors %d -> %d, threads %d -> %d, resident %d -> %d KiB"
              % (before[0], after[0], before[1], after[1], before[2], after[2]))
        for e in errors[:5]:
            print("  client failure: %r" % e)
        check(held_count == HELD, "%d connections held at once" % HELD)
        check(not errors, "no client lost its connection or an acknowledgement (%d failed)" % len(errors))
        check(carried_out == sent, "every command carried out once (%d of %d)" % (carried_out, sent))
        check(acks == awaited and greetings == 0 and not inexact,
              "every awaited command acknowledged once, nothing extra, none before the first (%d for %d; "
              "clients off by (sent, acks, early): %s)" % (acks, awaited, inexact[:5]))
        check(pointer == (100 + TRACER_STEPS, 500), "the pointer moved by every step: %s" % (pointer,))
        check(idle, "the active count is back to 0 after %d connections: %s" % (connections, idle_detail))
        check(after[0] == before[0], "no descriptor lost (%d -> %d)" % (before[0], after[0]))
        check(after[1] == before[1], "no thread lost (%d -> %d)" % (before[1], after[1]))
        # Bounded, also under a sanitizer, whose allocator keeps freed memory in quarantine.
        check(after[2] < 2 * before[2] + 64 * 1024, "resident memory stays bounded")
        check(served_after(port), "a new client is served afterwards")
        if failures and os.environ.get("Q_DEBUG_STACKS"):
            dump = os.path.join(server.cwd, "stacks.txt")
            os.system("gdb -p %d -batch -ex 'thread apply all bt' > %s 2>&1" % (server.proc.pid, dump))
            with open(os.path.join(server.cwd, "log.txt"), "w") as f:
                f.write(server.text)
            print("stacks in", dump)
        server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
