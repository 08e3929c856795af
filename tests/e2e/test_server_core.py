"""The server core end to end: banner, connection lines, capacity and backlog, bind failure,
the exported entry, and the stop with connections open."""
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import server_harness  # noqa: E402
from server_harness import (skip, Q_BIN, Q_TEST_BIN, Server, free_port, port_81_free, masked_text_frame, recv_until,
                            ws_connect, OK_FRAME,
                            check, summary)


def banner_and_connection_lines():
    if not port_81_free():
        skip("the shipped program's banner: port 81 is taken")
        return
    with Server(Q_BIN) as server:
        check(server.wait_for(":: waiting for client connection...\n"), "the program starts", server.text)
        check(":: bind(0.0.0.0:81)  WS  max connections: 32\n:: waiting for client connection...\n\n"
              in server.text, "banner of the shipped defaults", server.text)
        c = socket.create_connection(("127.0.0.1", 81))
        port = c.getsockname()[1]
        check(server.wait_for(":: SYN from 127.0.0.1:%d  :: server_" % port), "SYN line with the peer's port",
              server.text)
        check("working  active 01/32  \n" in server.text, "SYN line counts the connection", server.text)
        c.close()
        check(server.wait_for(".fin  active 00/32\n"), "fin line with the count one lower", server.text)


def capacity_and_backlog():
    server_harness.capacity_and_backlog(lambda server: server.wait_for("waiting for client connection"))


def thousand_and_twenty_four():
    port = free_port()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with Server(env={"Q_TEST_PORT": str(port), "Q_TEST_CONNECTIONS": "1024",
                     "Q_TEST_PROGRESS": "0"}) as server:
        assert server.wait_for("waiting for client connection", 30)
        clients = []
        for _ in range(1024):
            clients.append(ws_connect(port, timeout=30))
        for c in clients:
            c.sendall(masked_text_frame("scroll 0,0"))
        acked = sum(1 for c in clients if recv_until(c, b"OK\r\n", 30).endswith(OK_FRAME))
        check(acked == 1024, "1024 concurrent clients held and acknowledged (%d)" % acked)
        for c in clients:
            c.close()


def bind_failure():
    taken = socket.socket()
    taken.bind(("0.0.0.0", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    with Server(env={"Q_TEST_PORT": str(port)}) as server:
        try:
            code = server.proc.wait(60)
        except subprocess.TimeoutExpired:
            code = None
        server.output_complete()
        check(code == 0, "bind failure ends the process at once with status 0 (%s)" % code)
        expected = (":: bind(0.0.0.0:%d)  \nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))\n"
                    "   ^ERROR: 10048, Address already in use\r\n" % port)
        check(expected in server.text, "bind failure reported", server.text)
    taken.close()


def exported_entry():
    if not port_81_free():
        skip("the exported entry: port 81 is taken")
        return
    library = os.path.join(os.path.dirname(Q_BIN), "libq_velloro.so")
    folder = tempfile.mkdtemp(prefix="qv_dl_")
    loader = os.path.join(folder, "loader")
    source = os.path.join(folder, "loader.c")
    # The entry is called on a host thread with a small stack (256 KiB): the server object, two
    # thirds of a megabyte, must not be on it.
    with open(source, "w") as f:
        f.write('#define _GNU_SOURCE\n#include <dlfcn.h>\n#include <pthread.h>\n#include <stdio.h>\n'
                'static void* run(void* entry) { return (void*)(long)((int (*)(void))entry)(); }\n'
                'int main(int argc, char** argv) {\n'
                '  void* h = dlopen(argv[1], RTLD_NOW);\n'
                '  if (!h) { puts(dlerror()); return 2; }\n'
                '  void* entry = dlsym(h, "_rundll");\n'
                '  if (!entry) { puts("no _rundll"); return 3; }\n'
                '  pthread_attr_t small;\n'
                '  pthread_attr_init(&small);\n'
                '  pthread_attr_setstacksize(&small, 256 * 1024);\n'
                '  pthread_t t;\n'
                '  if (pthread_create(&t, &small, run, entry) != 0) return 4;\n'
                '  void* status;\n'
                '  pthread_join(t, &status);\n'
                '  return (int)(long)status;\n}\n')
    subprocess.check_call(["cc", "-o", loader, source, "-ldl", "-pthread"] +
                          os.environ.get("Q_SANITIZE_FLAGS", "").split())
    with Server(loader, args=[library]) as server:
        check(server.wait_for(":: bind(0.0.0.0:81)  WS  max connections: 32"), "the exported entry runs the server",
              server.text)
        s = ws_connect(81)
        s.sendall(masked_text_frame("down Q"))
        check(recv_until(s, b"OK\r\n").endswith(OK_FRAME), "and serves through it")
        s.close()
    shutil.rmtree(folder, ignore_errors=True)


def stop_with_connections_open():
    if not shutil.which("tmux"):
        skip("the stop in a terminal: no tmux")
        return
    port = free_port()
    state = tempfile.mkdtemp(prefix="qv_stop_")
    session = "qv_stop_%d" % os.getpid()
    pane = os.path.join(os.path.dirname(__file__), "console_pane.py")
    subprocess.check_call(["tmux", "new-session", "-d", "-s", session, "-x", "200", "-y", "50",
                           "env Q_TEST_PORT=%d %s %s %s %s" % (port, sys.executable, pane, state, Q_TEST_BIN)])
    try:
        deadline = time.monotonic() + 20
        connected = None
        while time.monotonic() < deadline and connected is None:
            try:
                connected = [ws_connect(port, 2) for _ in range(3)]
            except OSError:
                time.sleep(0.1)
        check(connected is not None, "three clients connect in the terminal")
        pid = int(open(os.path.join(state, "pid")).read())
        started = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        status_file = os.path.join(state, "status")
        while not os.path.exists(status_file) and time.monotonic() - started < 60:
            time.sleep(0.02)
        status = open(status_file).read() if os.path.exists(status_file) else "still running"
        check(status == "exit 0", "SIGTERM with three connections open ends with status 0 (%s, %.2f s)"
              % (status, time.monotonic() - started))
        for c in connected or []:
            c.settimeout(5)
            tail = c.recv(100)
            check(tail == b"", "the client sees its connection closed without a close frame (%r)" % tail)
            c.close()
        screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True, text=True).stdout
        check(".fin" not in screen, "no fin line for the connections ended by the stop", screen)
    finally:
        subprocess.call(["tmux", "kill-session", "-t", session])
        shutil.rmtree(state, ignore_errors=True)


for case in (banner_and_connection_lines, capacity_and_backlog, thousand_and_twenty_four, bind_failure,
             exported_entry, stop_with_connections_open):
    print("--", case.__name__)
    try:
        case()
    except Exception as e:  # a case that breaks still lets the others run
        check(False, "%s raised %r" % (case.__name__, e))

sys.exit(summary())
