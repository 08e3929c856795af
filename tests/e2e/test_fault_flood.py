"""Faults: a client that floods wheel commands without reading its acknowledgements. The real server
on a throw-away Xvfb, its wheel read back from an xev window under the pointer.

- bound: a client that writes messages without a pause and never reads (its system holds some
  2 MB of them, far more than the server takes in a second): once its commands have waited for the
  bound without a pause, the server carries out nothing more of it (no message of it after the line
  that says so, and the wheel turned exactly for the messages before) and closes it while it still
  writes; its slot serves again. A client beside it that reads every acknowledgement gets each one
  and has all its clicks carried out.
- closed: a flooding client writes 2 MB without reading (its own kernel holds most of them, many
  seconds of the server's work) and closes once an acknowledgement has come: what
  its own kernel still held is not carried out after it (fewer messages carried out than it sent)
  and its slot is freed. The seconds the wheel went on turning after the close are printed."""
import os
import re
import socket
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (OK_FRAME, back_to_zero, check, loopback_queue, masked_frame,  # noqa: E402
                            recv_until, served_after, skip, summary, upgrade_request, ws_connect)
import test_input_x11 as x11  # noqa: E402  (its Xvfb, xev window and server start)

NOTCHES = 6  # "scroll 0,-120" lines per message: one wheel notch each
MESSAGE = b"\n".join([b"scroll 0,-120"] * NOTCHES)  # over 64 bytes: one "(truncated)" line each
BOUND_LINE = "without a pause: the connection is closed"
FLOOD_BYTES = 2 << 20  # the closing client's flood, as much as the fault was measured with
WAIT_S = 120.0   # for anything the server must do, on a loaded machine
CLICKS = 200     # round trips of the client beside the flood


def presses(xev, button):
    """Presses of `button` that xev has written out whole (its third line names the button)."""
    return len(re.findall(r"ButtonPress event[^\n]*\n[^\n]*\n[^\n]*button %d, same_screen" % button, xev.text()))


def wheel_notches(xev):
    return presses(xev, 5)


def clicks(xev):
    return presses(xev, 1)


def carried_out(text):
    return text.count("... (truncated)")


def unread_here(sock):
    """The bytes the server sent on `sock` that this client has not read: its receive queue."""
    return loopback_queue(sock.getsockname()[1], sock.getpeername()[1])


def flood_connect(port):
    s = socket.socket()
    s.settimeout(WAIT_S)
    s.connect(("127.0.0.1", port))
    s.sendall(upgrade_request(port))
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(1)  # byte by byte: no acknowledgement is taken in
    return s


def flood(s, sent, stop, ended, per_send, limit=None):
    """Writes messages, `per_send` to a send, until `stop` is set, a send fails or `limit` bytes are out."""
    chunk = masked_frame(MESSAGE) * per_send
    try:
        while not stop.is_set() and (limit is None or len(sent) * len(chunk) < limit):
            s.sendall(chunk)
            sent.append(per_send)
    except OSError as e:
        ended.append(e)


def beside(port, got, errors, stop):
    """A client that reads every acknowledgement: a click a round trip, until `stop` or CLICKS."""
    try:
        s = ws_connect(port, WAIT_S)
        frame = masked_frame(b"down L\nup L")
        for _ in range(CLICKS):
            if stop.is_set():
                break
            s.sendall(frame)
            if not recv_until(s, OK_FRAME, WAIT_S).endswith(OK_FRAME):
                raise ConnectionError("no acknowledgement")
            got.append(1)
        s.close()
    except Exception as e:  # noqa: BLE001
        errors.append(e)


def setting():
    x = x11.Xvfb()
    xev = x11.Xev(x, "600x600+0+0")
    x.move(300, 300)
    server, port = x11.start_server(x)
    return x, xev, server, port


def bound():
    x, xev, server, port = setting()
    try:
        s = flood_connect(port)
        sent, ended, stop = [], [], threading.Event()
        flooder = threading.Thread(target=flood, args=(s, sent, stop, ended, 100), daemon=True)
        got, errors, beside_stop = [], [], threading.Event()
        flooder.start()
        started = time.monotonic()
        b = threading.Thread(target=beside, args=(port, got, errors, beside_stop), daemon=True)
        b.start()
        cut = server.wait_for(BOUND_LINE, WAIT_S)
        cut_after = time.monotonic() - started
        flooder.join(WAIT_S)
        stop.set()
        b.join(WAIT_S)
        text = server.text
        at = text.find(BOUND_LINE)
        before, after = carried_out(text[:at]), carried_out(text[at:])
        x11.wait_until(lambda: wheel_notches(xev) >= before * NOTCHES, WAIT_S)
        notches = wheel_notches(xev)
        x11.wait_until(lambda: clicks(xev) >= len(got), WAIT_S)
        print("flood cut %.1f s after it began; messages sent %d, carried out %d (%d notches turned)"
              % (cut_after, sum(sent), before, notches))
        check(cut, "a client whose commands wait without a pause is closed after the bound")
        check(text.count(BOUND_LINE) == 1, "the bound is said in one line")
        check(bool(ended) and not flooder.is_alive(), "the server closed it while it still wrote (%s)" % ended[:1])
        check(after == 0, "nothing of it is carried out after the bound (%d messages)" % after)
        check(notches == before * NOTCHES, "the wheel turned for the messages carried out only (%d notches, %d "
              "messages)" % (notches, before))
        check(before < sum(sent), "the rest of what it wrote is dropped (%d of %d carried out)" % (before, sum(sent)))
        check(not errors and len(got) == CLICKS, "the client beside it got every acknowledgement (%d, %s)"
              % (len(got), errors[:1]))
        check(clicks(xev) == len(got), "and every click of it was carried out (%d of %d)" % (clicks(xev), len(got)))
        s.close()
        check(served_after(port), "its slot serves again")
        idle, detail, _ = back_to_zero(server, port, 0, WAIT_S)
        check(idle, "the active count is back to 0: %s" % detail)
        server.stop()
    finally:
        xev.stop()
        x.stop()


def closed():
    x, xev, server, port = setting()
    try:
        s = flood_connect(port)
        sent, ended, stop = [], [], threading.Event()
        flooder = threading.Thread(target=flood, args=(s, sent, stop, ended, 100, FLOOD_BYTES), daemon=True)
        started = time.monotonic()
        flooder.start()
        flooder.join(WAIT_S)
        flood_s = time.monotonic() - started
        # An acknowledgement waits unread: the close then tells the server at once (a reset).
        unread = x11.wait_until(lambda: unread_here(s) > 0, WAIT_S)
        s.close()
        closed_at = time.monotonic()
        fin = server.wait_for(".fin ", WAIT_S)
        fin_after = time.monotonic() - closed_at
        at_fin = carried_out(server.text)
        x11.wait_until(lambda: wheel_notches(xev) >= at_fin * NOTCHES, WAIT_S)
        # When the wheel last turned: xev's log stops growing once the server's input ends.
        last, size = time.monotonic(), os.path.getsize(xev.log.name)
        while time.monotonic() - last < 1.0 and time.monotonic() - closed_at < WAIT_S:
            time.sleep(0.05)
            now_size = os.path.getsize(xev.log.name)
            if now_size != size:
                last, size = time.monotonic(), now_size
        print("flood of %.1f s: messages sent %d, carried out %d; after the close the wheel turned %.1f s more,"
              " the slot was freed after %.1f s" % (flood_s, sum(sent), at_fin, max(0.0, last - closed_at), fin_after))
        check(unread, "the flooding client got acknowledgements it did not read")
        check(not ended, "it flooded without being cut (%s)" % ended[:1])
        check(fin, "the slot of a client that flooded and closed is freed")
        check(at_fin < sum(sent), "what its kernel still held is not carried out after it (%d of %d)"
              % (at_fin, sum(sent)))
        check(served_after(port), "a new client is served")
        server.stop()
    finally:
        xev.stop()
        x.stop()


def main():
    if not os.path.exists(x11.Q_TEST_BIN):
        skip("no server program at " + x11.Q_TEST_BIN)
        return summary()
    scenarios = {"bound": bound, "closed": closed}
    try:
        for name in sys.argv[1:] or list(scenarios):
            try:
                scenarios[name]()
            except Exception:  # one broken scenario must not hide the other
                check(False, "scenario %s ran to its end" % name, traceback.format_exc())
    finally:
        for p in x11.children:
            x11.end_process(p)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
