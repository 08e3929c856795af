"""Load: a burst of connects far beyond the listen backlog. Eight slots (so a backlog of
eight) are held by clients; 300 clients then connect at once, most of them finding the backlog
full. The system then drops their SYNs (or, once it answers with SYN cookies, the last ACK of
their handshake), and they are retried on the clients' back-off; a client left waiting too long
is given up by its kernel or by this test. What the server must do: every client it accepts is
served to the end -- upgraded, its command carried out once and acknowledged -- and none of
them is lost after its upgrade. Afterwards every accepted connection has its fin line, the
active count is 0, no descriptor or thread is lost and a new client is served."""
import asyncio
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (OK_FRAME, Server, back_to_zero, free_port, masked_frame,  # noqa: E402
                            process_counts, resting_counts, served_after, upgrade_request,
                            check, keep_log_if_failed, summary)

SLOTS = 8
BURST = 300
FILL_TIMEOUT = 60.0    # the held clients go once the backlog is full, at the latest after this
CLIENT_TIMEOUT = 45.0  # a connect may wait for several SYN retries (1, 3, 7, 15, 31 s ...)
COMMAND = b"down Q" + b"\ntap L" * 10  # over 64 bytes: one log line when carried out

async def upgrade(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(upgrade_request(port))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = await reader.read(4096)
            if not chunk:
                raise ConnectionError("closed during the upgrade")
            data += chunk
    except BaseException:
        # A client given up closes its connection: left open, it would hold a slot once the
        # server accepted it.
        writer.close()
        raise
    return reader, writer, data.split(b"\r\n\r\n", 1)[1]


SETTLE_PONG = b"\x8a\x06settle"


async def one_command(reader, writer, rest):
    """Sends the command and a ping behind it; done at the pong, before which exactly one
    acknowledgement must have come (the server acknowledges a batch before a later ping's pong),
    and none before the command."""
    try:
        rest += await asyncio.wait_for(reader.read(4096), 0.05)
    except asyncio.TimeoutError:
        pass
    if rest:
        raise ConnectionError("%r before the first message" % rest[:40])
    writer.write(masked_frame(COMMAND) + masked_frame(b"settle", opcode=0x89))
    while SETTLE_PONG not in rest:
        chunk = await reader.read(4096)
        if not chunk:
            raise ConnectionError("closed before the acknowledgement")
        rest += chunk
    before = rest.split(SETTLE_PONG, 1)[0]
    if before != OK_FRAME:
        raise ConnectionError("%r before the pong, not one acknowledgement" % before[:40])


class NotReached(Exception):
    """The client never got through to the server: refused, reset or given up before its upgrade."""


async def burst_client(port, results):
    t = time.monotonic()
    try:
        reader, writer, rest = await asyncio.wait_for(upgrade(port), CLIENT_TIMEOUT)
    except (OSError, asyncio.TimeoutError, ConnectionError) as e:
        results.append(NotReached("after %.1f s: %r" % (time.monotonic() - t, e)))
        return
    waited = time.monotonic() - t
    try:
        await asyncio.wait_for(one_command(reader, writer, rest), 60)
        results.append(waited)
    except Exception as e:  # noqa: BLE001 -- lost after its upgrade: the server's fault
        results.append(RuntimeError("after its upgrade: %r" % e))
    writer.close()
    try:
        await writer.wait_closed()
    except OSError:
        pass


def listen_queue(port):
    """Connections waiting in the listening socket's backlog, from /proc/net/tcp."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            row = line.split()
            if row[1] == "00000000:%04X" % port and row[3] == "0A":
                return int(row[4].split(":")[1], 16)
    return 0


async def run(port):
    held = [await upgrade(port) for _ in range(SLOTS)]
    for reader, writer, rest in held:
        await one_command(reader, writer, rest)
    results = []
    started = time.monotonic()
    burst = [asyncio.create_task(burst_client(port, results)) for _ in range(BURST)]
    # The slots are held until the backlog is full, so that the burst meets a full one.
    deadline = time.monotonic() + FILL_TIMEOUT
    while listen_queue(port) < SLOTS and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    filled = listen_queue(port)
    for _, writer, _ in held:
        writer.close()
    await asyncio.gather(*burst)
    await asyncio.gather(*(writer.wait_closed() for _, writer, _ in held), return_exceptions=True)
    return results, time.monotonic() - started, filled


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port = free_port()
    with Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": str(SLOTS)}) as server:
        check(server.wait_for("max connections: %d" % SLOTS, 30), "the server starts with %d slots" % SLOTS)
        before = resting_counts(server, port)
        results, elapsed, filled = asyncio.run(run(port))
        waits = sorted(r for r in results if not isinstance(r, Exception))
        not_reached = [r for r in results if isinstance(r, NotReached)]
        errors = [r for r in results if isinstance(r, Exception) and not isinstance(r, NotReached)]
        # Every connection the server accepted, also one a client gave up, ends with a fin line;
        # one given up may still be accepted late, from the backlog.
        idle, idle_detail, accepted = back_to_zero(server, port, 0, 120)
        after = process_counts(server.proc.pid)
        carried_out = server.text.count("... (truncated)")
        served_anew = served_after(port)
        print("burst of %d connects on %d slots in %.1f s: served %d, not let through by the system %d;"
              " wait for the upgrade: median %.2f s, max %.2f s"
              % (BURST, SLOTS, elapsed, len(waits), len(not_reached), waits[len(waits) // 2] if waits else -1,
                 waits[-1] if waits else -1))
        print("connections waiting in the backlog when the slots came free: %d (backlog %d)" % (filled, SLOTS))
        print("connections accepted %d; commands carried out %d of %d" % (accepted, carried_out, SLOTS + len(waits)))
        for e in not_reached[:2]:
            print("  not let through: %s" % e)
        print("descriptors %d -> %d, threads %d -> %d, resident %d -> %d KiB"
              % (before[0], after[0], before[1], after[1], before[2], after[2]))
        for e in errors[:3]:
            print("  client failure: %r" % e)
        check(not errors, "every client that was upgraded is served to the end (%d lost)" % len(errors))
        check(len(waits) >= SLOTS, "the burst gets through once the slots are free (%d served)" % len(waits))
        check(carried_out == SLOTS + len(waits), "every command carried out once (%d of %d)"
              % (carried_out, SLOTS + len(waits)))
        check(idle, "the active count is back to 0: %s" % idle_detail)
        check(after[0] == before[0], "no descriptor lost")
        check(after[1] == before[1], "no thread lost")
        check(served_anew, "a new client is served afterwards")
        keep_log_if_failed(server)
        server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
