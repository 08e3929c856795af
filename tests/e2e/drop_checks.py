"""What the KWin and mutter tests check alike of buttons left behind: a client dropped mid-drag,
and the server stopped while another client holds a button."""
import signal

from server_harness import check, masked_text_frame, recv_until, reset_close, ws_connect
from sway_harness import wait_until


def check_drop_and_stop(c, rec, server, port, seat_gone, before_stop=()):
    """A client dropped mid-drag (a reset) releases its button; then the server, stopped by
    SIGTERM while client `c` holds the right button (after the commands `before_stop`), releases
    that one too, and its device leaves the seat (`seat_gone` says how, for the check's name)."""
    dropped = ws_connect(port)
    dropped.sendall(masked_text_frame("down L"))
    recv_until(dropped, b"OK\r\n", 20)
    dropped.sendall(masked_text_frame("touchmove 30,0"))
    recv_until(dropped, b"OK\r\n", 20)
    check(wait_until(lambda: rec.pressed("button") == {"button 0x110"}),
          "a client's down L holds the left button mid-drag", rec.lines()[-5:])
    reset_close(dropped)
    check(wait_until(lambda: not rec.pressed("button")), "a reset mid-drag releases it", rec.lines()[-5:])
    c.send("down R")
    for command in before_stop:
        c.send(command)
    check(wait_until(lambda: rec.pressed("button") == {"button 0x111"}), "down R holds the right button",
          rec.lines()[-5:])
    server.stop(signal.SIGTERM)
    c.close()
    check(wait_until(lambda: not rec.pressed("button")), "the server stopped by SIGTERM leaves no button pressed",
          rec.lines()[-6:])
    check(wait_until(lambda: "seat -pointer" in rec.lines()), seat_gone, rec.lines()[-4:])
