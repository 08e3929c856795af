"""KWin beside the other desktops: one touchmove and one scroll from the interpreter until the call
returns (build/bench/input_wayland_bench), and what a window question costs when it is asked of
KWin's scripting (build/bench/input_window_queries_bench), on a virtual KWin with a recorder window
under the pointer. While the pointer stays over one window the list is asked for again every
0.1 s only, which the scroll's figures hardly show.

    /usr/bin/python3 bench/input_kwin_bench.py build

Not a test: it prints figures."""
import os
import subprocess
import sys

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
os.environ.setdefault("Q_WAYLAND_RECORDER", os.path.join(build, "tests", "wayland_recorder"))
import kwin_harness  # noqa: E402
import sway_harness  # noqa: E402

for name in ("input_wayland_bench", "input_window_queries_bench"):
    program = os.path.join(build, "bench", name)
    # KWin's bus admits only its own user, and its fake input only a program its desktop entry names.
    kwin = kwin_harness.KWin(entry_for=program)
    try:
        window = sway_harness.Recorder(kwin, "q-bench", size=(1280, 800))
        kwin.place(window.pid, 0, 0, 1280, 800)
        env = dict(os.environ, **kwin.session_env)
        r = subprocess.run(kwin_harness.AS_UNPRIVILEGED + [program], env=env, capture_output=True, text=True,
                           timeout=600)
        print(r.stdout + r.stderr, end="", flush=True)
        window.stop()
    finally:
        kwin.stop()
