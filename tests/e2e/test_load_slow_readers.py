"""Load: clients that never read their acknowledgements. Their receive buffers are made small,
so their slots' writers block in the send of an acknowledgement (counted from /proc) while the
clients go on sending commands; others stop sending too and just sit there. (A client's input
is slow to arrive by design: the server keeps a 64-byte receive buffer once upgraded.) Meanwhile clients on the other slots must
be served as fast as before (their latency is measured), every command of the slow clients is
still carried out (one log line per message), and once the slow clients go (closing or
resetting) their slots serve again. Afterwards the active count is 0 and no descriptor or
thread is lost."""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (OK_FRAME, Server, back_to_zero, bare_echo_round_trips, free_port, masked_frame,  # noqa: E402
                            process_counts, resting_counts, recv_until, served_after, upgrade_request, wait_idle,
                            check, keep_log_if_failed, summary)

SLOTS = 16
SLOW = 6               # clients that never read
SENDING_TIME = 30.0    # half of them send commands, one frame at a time, until the others are served;
                       # their writers block in a send within this
SERVED = 4             # well-behaved clients on other slots
ROUNDS = 200           # commands each of them sends, one acknowledgement at a time
COMMAND = b"down Q" + b"\ntap L" * 10  # over 64 bytes, so every message is one log line

def small_buffer_connect(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)  # the kernel's smallest
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1)  # little queued: the send blocks instead
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    s.sendall(upgrade_request(port))
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(1)  # byte by byte: nothing after the response is taken in
    return s


def slow_sender(s, sent, stop, died):
    frame = masked_frame(COMMAND)
    try:
        while not stop.is_set():
            s.sendall(frame)
            sent.append(1)
    except Exception as e:  # noqa: BLE001
        died.append(e)


# Generous bounds for the medians, as ratios measured in the same run: the server alone against a
# bare TCP echo, and the served clients beside the slow ones against the server alone. A slowed
# acknowledgement (a pause of milliseconds) is hundreds of times the floor.
ALONE_OVER_BARE = 25
BESIDE_OVER_ALONE = 20


SENDING_CALLS = ("1", "44", "46")  # write, sendto, sendmsg on x86-64


def writers_blocked_in_send(pid):
    """Threads of the server inside a send call (from /proc/PID/task/TID/syscall)."""
    n = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                n += f.read().split(" ", 1)[0] in SENDING_CALLS
        except OSError:
            pass
    return n


def served_client(port, latencies, errors):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(upgrade_request(port))
        rest = recv_until(s, b"\r\n\r\n").split(b"\r\n\r\n", 1)[1]
        greetings = rest.count(OK_FRAME)
        frame = masked_frame(COMMAND)
        for i in range(ROUNDS):
            t = time.monotonic()
            s.sendall(frame)
            buf = b""
            while buf.count(OK_FRAME) < 1 + (greetings if i == 0 else 0):
                chunk = s.recv(4096)
                if not chunk:
                    raise ConnectionError("closed")
                buf += chunk
            latencies.append(time.monotonic() - t)
        s.close()
    except Exception as e:  # noqa: BLE001
        errors.append(e)


def run_served(port, latencies, errors):
    """The well-behaved clients at once; the seconds they took."""
    clients = [threading.Thread(target=served_client, args=(port, latencies, errors)) for _ in range(SERVED)]
    started = time.monotonic()
    for t in clients:
        t.start()
    for t in clients:
        t.join(120)
    return time.monotonic() - started


def main():
    port = free_port()
    with Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": str(SLOTS)}) as server:
        check(server.wait_for("waiting for client connection", 30), "the server starts")
        before = resting_counts(server, port)

        # Latency of a bare echo and of a served client while nothing else runs, for comparison.
        bare = bare_echo_round_trips(masked_frame(COMMAND), ROUNDS)
        base, base_errors = [], []
        served_client(port, base, base_errors)
        group, group_errors = [], []
        run_served(port, group, group_errors)

        slow = [small_buffer_connect(port) for _ in range(SLOW)]
        sent, died = [], []
        stop = threading.Event()
        senders = [threading.Thread(target=slow_sender, args=(s, sent, stop, died), daemon=True)
                   for s in slow[:SLOW // 2]]
        for t in senders:
            t.start()
        # The writers of the sending ones fill the clients' buffers and block.
        blocked = 0
        deadline = time.monotonic() + SENDING_TIME
        while time.monotonic() < deadline and blocked < SLOW // 2:
            blocked = writers_blocked_in_send(server.proc.pid)
            time.sleep(0.1)

        latencies, errors = [], []
        served_time = run_served(port, latencies, errors)
        blocked_at_end = writers_blocked_in_send(server.proc.pid)
        stop.set()
        for t in senders:
            t.join(60)
        senders_done = not any(t.is_alive() for t in senders) and not died
        carried_out = 0
        deadline = time.monotonic() + 60
        expected = len(sent) + ROUNDS * (2 * SERVED + 1)
        while time.monotonic() < deadline:
            carried_out = server.text.count("... (truncated)")
            if carried_out >= expected:
                break
            time.sleep(0.2)

        # How many acknowledgements the slow clients left waiting, then they go.
        waiting = []
        for i, s in enumerate(slow):
            s.settimeout(0.5)
            got = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except socket.timeout:
                pass
            waiting.append(got.count(OK_FRAME))
            if i % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()

        connections = 1 + SERVED + SLOW + SERVED
        idle = wait_idle(server, connections, 60)
        again = [served_after(port) for _ in range(SLOTS)]
        connections += SLOTS
        idle, idle_detail, _ = back_to_zero(server, port, connections)
        after = process_counts(server.proc.pid)

        def ms(values, q):
            return 1000 * sorted(values)[int(q * (len(values) - 1))] if values else float("nan")

        print("slow clients %d (%d sending), served clients %d x %d commands" % (SLOW, SLOW // 2, SERVED, ROUNDS))
        print("writers blocked in a send: %d before the served clients ran, %d after" % (blocked, blocked_at_end))
        print("bare TCP echo: median %.2f ms, p99 %.2f ms" % (ms(bare, 0.5), ms(bare, 0.99)))
        print("%d served clients at once before the slow ones: median %.2f ms, p99 %.2f ms"
              % (SERVED, ms(group, 0.5), ms(group, 0.99)))
        print("latency alone: median %.2f ms, p99 %.2f ms; beside the slow clients: median %.2f ms, p99 %.2f ms,"
              " max %.2f ms (%.1f s)" % (ms(base, 0.5), ms(base, 0.99), ms(latencies, 0.5), ms(latencies, 0.99),
                                         ms(latencies, 1.0), served_time))
        print("commands sent by the slow clients %d; carried out in all %d of %d" % (len(sent), carried_out, expected))
        print("acknowledgements waiting at each slow client: %s" % waiting)
        print("descriptors %d -> %d, threads %d -> %d, resident %d -> %d KiB"
              % (before[0], after[0], before[1], after[1], before[2], after[2]))
        check(not base_errors and not group_errors and not errors, "every served client got all its acknowledgements %s" % errors[:2])
        check(len(latencies) == SERVED * ROUNDS, "no served client stalled (%d of %d)" % (len(latencies), SERVED * ROUNDS))
        check(ms(base, 0.5) <= ALONE_OVER_BARE * ms(bare, 0.5),
              "alone, a served client's median round trip is within %dx a bare TCP echo's (%.2f / %.2f ms)"
              % (ALONE_OVER_BARE, ms(base, 0.5), ms(bare, 0.5)))
        check(ms(latencies, 0.5) <= BESIDE_OVER_ALONE * ms(group, 0.5),
              "beside the slow clients, the others are served as fast as before: median within %dx (%.2f / %.2f ms)"
              % (BESIDE_OVER_ALONE, ms(latencies, 0.5), ms(group, 0.5)))
        check(blocked == SLOW // 2, "every sending slow client's writer was blocked in a send (%d of %d)"
              % (blocked, SLOW // 2))
        check(senders_done, "the slow clients could go on sending (%d commands, %s)" % (len(sent), died[:1]))
        check(carried_out == expected, "every command carried out once (%d of %d)" % (carried_out, expected))
        check(all(again), "every slot serves again once the slow clients are gone (%d of %d)" % (sum(again), SLOTS))
        check(idle, "the active count is back to 0: %s" % idle_detail)
        check(after[0] == before[0], "no descriptor lost")
        check(after[1] == before[1], "no thread lost")
        keep_log_if_failed(server)
        server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
