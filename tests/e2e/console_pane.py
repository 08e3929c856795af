# tests/e2e/console_pane.py -- runs one program in a terminal pane and records how it ended.
#
# usage: console_pane.py STATE_DIR [--ignore-hup] PROGRAM [ARGS...]
# Writes STATE_DIR/wrapper (its own pid), STATE_DIR/pid once the program runs and
# STATE_DIR/status ("exit N" or "signal N") when it ends, then stays for at most two minutes, so
# that the pane (and its terminal) outlives the program. This process
# ignores the terminal's signals (the pane's keys reach it too) so that it can still write the
# status; the program gets them with their default action, SIGHUP ignored with --ignore-hup.
import os
import signal
import subprocess
import sys
import time


TERMINAL_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM)


def write_file(state, name, text):
    # Written aside and renamed, so that a reader never sees half of it.
    with open(os.path.join(state, name + ".tmp"), "w") as f:
        f.write(text)
    os.rename(os.path.join(state, name + ".tmp"), os.path.join(state, name))


def main():
    state = sys.argv[1]
    args = sys.argv[2:]
    ignore_hup = args and args[0] == "--ignore-hup"
    if ignore_hup:
        args = args[1:]
    for s in TERMINAL_SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    write_file(state, "wrapper", str(os.getpid()))

    def child_signals():
        for s in TERMINAL_SIGNALS:
            signal.signal(s, signal.SIG_DFL)
        if ignore_hup:
            signal.signal(signal.SIGHUP, signal.SIG_IGN)

    proc = subprocess.Popen(args, preexec_fn=child_signals)
    write_file(state, "pid", str(proc.pid))
    code = proc.wait()
    text = "exit %d" % code if code >= 0 else "signal %d" % -code
    write_file(state, "status", text)
    time.sleep(120)


if __name__ == "__main__":
    main()
