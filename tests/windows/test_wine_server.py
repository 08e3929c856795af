"""The Windows program under Wine, end to end on loopback, with the harness and clients of the
Linux end-to-end tests: real WebSocket clients and a raw hybi-00 client, TLS through openssl
s_client and wss, 32 connections and a 33rd waiting, the bind failure and a second program on the
same port, the pairing key, the stop keys and Ctrl+C in a terminal (tmux), and the shipped
program's start-up lines.

Run by scripts/test-windows.sh, which sets Q_RUN_PREFIX (Wine), WINEPREFIX, Q_BIN and Q_TEST_BIN."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from real_clients import npm_ws, python_websockets  # noqa: E402
import server_harness  # noqa: E402
from server_harness import (skip, OK_FRAME, Q_BIN, Q_TEST_BIN, RUN_PREFIX, Server, check, free_port,  # noqa: E402
                            masked_text_frame, port_81_free, recv_until, self_signed_pem, summary,
                            upgrade_request, ws_connect)
import test_console_stop  # noqa: E402
import test_tls_clients  # noqa: E402
import test_ws_clients  # noqa: E402

MESSAGES = 5
# Wine starts a process in well under a second with its server running, but a loaded machine
# may take longer.
START = 60.0


def started(server):
    return server.wait_for(":: waiting for client connection...", START)


def clients_and_wire_bytes():
    port = free_port()
    with Server(env={"Q_TEST_PORT": str(port)}) as server:
        check(started(server), "the program starts under Wine", server.text)
        url = "ws://127.0.0.1:%d/" % port
        for name, client in (("python3-websockets", python_websockets), ("npm ws", npm_ws)):
            replies = client(url, MESSAGES)
            check(replies == ["OK\r\n"] * MESSAGES, "%s: OK after each message" % name, replies)
        # A raw RFC 6455 client: the exact frame of the acknowledgement.
        s = ws_connect(port)
        s.sendall(masked_text_frame("touchmove 2,2"))
        check(recv_until(s, OK_FRAME) == OK_FRAME, "ws: the acknowledgement is exactly 81 04 'OK\\r\\n'")
        s.close()
        # hybi-00: the 101 answer with its 16-byte digest, and 00 'OK\r\n' FF after every message.
        try:
            test_ws_clients.hybi00_client(port)
            check(True, "hybi-00: upgrade, digest and 00 'OK\\r\\n' FF per message")
        except AssertionError as e:
            check(False, "hybi-00", e)
        check(python_websockets(url, 1) == ["OK\r\n"], "still serving after every client")
        check(server.wait_for("active 00/32", 30), "every connection ended", server.text[-800:])


def tls():
    port = free_port()
    folder = tempfile.mkdtemp(prefix="qv_wine_tls_")
    self_signed_pem(folder)
    with Server(env={"Q_TEST_PORT": str(port)}, cwd=folder) as server:
        check(started(server), "the program starts with localhost.pem beside it", server.text)
        check("WS WSS  max connections" in server.text, "the banner offers WSS", server.text)
        for shows, options, expected in test_tls_clients.S_CLIENT_CASES:
            status, text = test_tls_clients.s_client(port, *options)
            got = test_tls_clients.negotiated(text)
            if expected is None:
                check(status != 0 and got[1] is None, "s_client: " + shows, text)
            else:
                check(status == 0 and got == expected, "s_client: %s %r" % (shows, got), text)
        url = "wss://127.0.0.1:%d/" % port
        for name, client in (("python3-websockets", python_websockets), ("npm ws", npm_ws)):
            replies = client(url, MESSAGES)
            check(replies == ["OK\r\n"] * MESSAGES, "%s over wss: OK after each message" % name, replies)
    shutil.rmtree(folder, ignore_errors=True)


def capacity_and_backlog():
    text = server_harness.capacity_and_backlog(started, timeout=30.0, look=1.0)
    # Wine refuses the three keep-alive values (10042): each is said once in 33 connections,
    # with the system's code, and SO_KEEPALIVE itself is taken.
    said = [text.count("!! the system refuses the keep-alive %s" % what)
            for what in ("(1)", "idle time (75)", "probe interval (75)", "probe count (8)")]
    check(said == [0, 1, 1, 1] and text.count("^ERROR: 10042,") == 3,
          "a keep-alive option the system refuses is said once, not on every connection", said)


def bind_failure():
    taken = socket.socket()
    taken.bind(("0.0.0.0", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    with Server(env={"Q_TEST_PORT": str(port)}) as server:
        code = server.proc.wait(START)
        check(code == 0, "a taken port ends the program with status 0 (%s)" % code)
        # Windows reports a port taken by another socket as 10048, or as 10013 (access denied)
        # when the reuse option that the listener sets meets a socket it may not share; Wine
        # gives the latter.
        head = (":: bind(0.0.0.0:%d)  \nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))\n"
                "   ^ERROR: " % port)
        text = server.text
        at = text.find(head)
        rest = text[at + len(head):] if at >= 0 else ""
        code, _, message = rest.partition(", ")
        # The system's text ends the line; a code without one is reported as "(null)".
        ended = message.startswith("(null)") or ("\r\n" in message and "\n" not in message[:message.find("\r\n")])
        check(at >= 0 and code in ("10048", "10013") and ended,
              "the bind failure is reported as the call and its error line", text)
        print("     code %s, the system's text: %r" % (code, message[:60]))
    taken.close()


def second_server():
    """While the program listens, a second one on the same port fails at its bind and ends, and
    the first goes on serving. (Wine keeps Linux's rule, which refuses the second bind whatever
    the options, so it cannot show that the listening socket's exclusive use is what refuses it;
    the backend's unit test checks that option.)"""
    # Without the reuse option a port that another test's connections left in TIME_WAIT cannot
    # be bound under Wine: the first program then tries another.
    for _ in range(5):
        port = free_port()
        first = Server(env={"Q_TEST_PORT": str(port)})
        if started(first) or "bind(so" not in first.text:
            break
        first.__exit__(None, None, None)
    with first:
        check(started(first), "the first program starts", first.text)
        with Server(env={"Q_TEST_PORT": str(port)}) as second:
            code = second.proc.wait(START)
            second.output_complete()
            head = (":: bind(0.0.0.0:%d)  \nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))\n"
                    "   ^ERROR: " % port)
            check(code == 0 and head in second.text and "waiting for client connection" not in second.text,
                  "a second program on the same port fails at its bind with status 0", second.text)
        s = ws_connect(port, 30)
        s.sendall(masked_text_frame("down Q"))
        check(recv_until(s, OK_FRAME, 30).endswith(OK_FRAME), "and the first one still serves")
        s.close()


PEN_KEY = r"HKCU\SOFTWARE\dornhelm\framewick\pen"


def reg(*argv):
    """Wine's reg with these arguments: its output."""
    return subprocess.run([*RUN_PREFIX, "reg", *argv], capture_output=True, text=True, timeout=120).stdout


def pairing():
    """"pairing"=1 written with Wine's reg add: the program makes a key at its start and keeps it
    as the REG_SZ "pairing_key" beside it; an upgrade without the key is refused with 403, one with
    it is served, and the key appears in no log line. The values are deleted again afterwards, for
    the cases that follow in the same prefix."""
    reg("add", PEN_KEY, "/v", "pairing", "/t", "REG_DWORD", "/d", "1", "/f")
    try:
        port = free_port()
        with Server(env={"Q_TEST_PORT": str(port)}) as server:
            check(started(server), "the program starts with pairing on", server.text)
            found = re.search(r"pairing_key\s+REG_SZ\s+([0-9a-f]{32})", reg("query", PEN_KEY, "/v", "pairing_key"))
            check(found is not None, "it keeps a key as the REG_SZ pairing_key", reg("query", PEN_KEY))
            key = found.group(1) if found else "0" * 32
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(upgrade_request(port))
            check(recv_until(s, b"\r\n\r\n", 30).startswith(b"HTTP/1.1 403 Forbidden\r\n"),
                  "an upgrade without the key gets 403")
            s.close()
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(upgrade_request(port).replace(b"GET /chat ", ("GET /chat?key=%s " % key).encode()))
            check(recv_until(s, b"\r\n\r\n", 30).startswith(b"HTTP/1.1 101"), "one with the key is upgraded")
            s.sendall(masked_text_frame("down Q"))
            check(recv_until(s, OK_FRAME, 30).endswith(OK_FRAME), "and its message is acknowledged")
            s.close()
            check(server.wait_for("no pairing key from 127.0.0.1") and key not in server.text,
                  "the refusal is logged, and no line holds the key", server.text[-800:])
    finally:
        reg("delete", PEN_KEY, "/v", "pairing", "/f")
        reg("delete", PEN_KEY, "/v", "pairing_key", "/f")


def stop_keys_in_a_terminal():
    port = free_port()
    argv = ["env", "Q_TEST_PORT=%d" % port] + RUN_PREFIX + [Q_TEST_BIN]
    for how, keys in (("Esc", ["Escape"]), ("q", ["q"]), ("Ctrl+C", ["C-c"])):
        pane = test_console_stop.Pane(argv, ":: waiting for client connection...")
        try:
            check(pane.ready, "%s: the program runs in a tmux pane" % how, pane.screen())
            if pane.ready:
                if how == "Esc":
                    check(pane.title() == "q_velloro", "the console title is q_velloro (%r)" % pane.title())
                # Keys before the watch runs are flushed, so the ready line comes first.
                pane.send(*keys)
                status = pane.status()
                check(status == "exit 0", "%s ends it with status 0 (%s)" % (how, status), pane.screen())
        finally:
            pane.close()


def shipped_program():
    if not port_81_free():
        skip("the shipped program's start-up lines: port 81 is taken")
        return
    with Server(Q_BIN) as server:
        check(server.wait_for(":: waiting for client connection...\n", START), "q_velloro.exe starts", server.text)
        lines = [":: config ::\n", "  addr_local  :81\n", ":: page size   2 MB  :: align    2 MB RAM at: 0x",
                 ":: bind(0.0.0.0:81)  WS  max connections: 32\n:: waiting for client connection...\n"]
        check(all(line in server.text for line in lines), "and prints its start-up lines", server.text)
        s = ws_connect(81, 30)
        s.sendall(masked_text_frame("down Q"))
        check(recv_until(s, OK_FRAME, 30).endswith(OK_FRAME), "and serves on port 81")
        s.close()
        print(server.text[:2000])


def exported_entry():
    if not port_81_free():
        skip("the exported entry: port 81 is taken")
        return
    folder = os.path.dirname(Q_BIN)
    loader = os.path.join(os.path.dirname(Q_TEST_BIN), "rundll_loader.exe")
    with Server(loader, args=[os.path.join(folder, "q_velloro.dll")]) as server:
        check(server.wait_for(":: bind(0.0.0.0:81)  WS  max connections: 32", START),
              "GetProcAddress finds _rundll@0 and it runs the server", server.text)
        s = ws_connect(81, 30)
        s.sendall(masked_text_frame("down Q"))
        check(recv_until(s, OK_FRAME, 30).endswith(OK_FRAME), "and serves through it")
        s.close()


CASES = (clients_and_wire_bytes, tls, capacity_and_backlog, bind_failure, second_server, pairing,
         stop_keys_in_a_terminal,
         shipped_program, exported_entry)
# Case names on the command line run only those.
for case in [c for c in CASES if len(sys.argv) < 2 or c.__name__ in sys.argv[1:]]:
    print("--", case.__name__, flush=True)
    started_at = time.monotonic()
    try:
        case()
    except Exception as e:  # a case that breaks still lets the others run
        check(False, "%s raised %r" % (case.__name__, e))
    print("   (%.1f s)" % (time.monotonic() - started_at), flush=True)

sys.exit(summary())
