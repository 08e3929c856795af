"""Wayland beside X11: one touchmove and one scroll from the interpreter until the call returns,
on a headless sway and a headless mutter (each with a recorder window under the pointer) and on
Xvfb (build/bench/input_bench).

    /usr/bin/python3 bench/input_wayland_bench.py build

Not a test: it prints figures."""
import os
import subprocess
import sys

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
os.environ.setdefault("Q_WAYLAND_RECORDER", os.path.join(build, "tests", "wayland_recorder"))
import mutter_harness  # noqa: E402
import sway_harness  # noqa: E402

sway = sway_harness.Sway()
try:
    window = sway_harness.Recorder(sway, "q-bench")
    r = subprocess.run([os.path.join(build, "bench", "input_wayland_bench")], env=sway.env, capture_output=True,
                       text=True, timeout=600)
    print(r.stdout + r.stderr, end="", flush=True)
    window.stop()
finally:
    sway.stop()
# Mutter's bus admits only its own user: the benchmark runs as that user, on that bus.
mutter = mutter_harness.Mutter()
try:
    window = sway_harness.Recorder(mutter, "q-bench")
    env = dict(os.environ, **mutter.session_env)
    r = subprocess.run(mutter_harness.AS_UNPRIVILEGED + [os.path.join(build, "bench", "input_wayland_bench")], env=env,
                       capture_output=True, text=True, timeout=600)
    print(r.stdout + r.stderr, end="", flush=True)
    window.stop()
finally:
    mutter.stop()
r = subprocess.run([os.path.join(build, "bench", "input_bench")], capture_output=True, text=True, timeout=600)
print("\n".join(line for line in r.stdout.splitlines() if "no manager" in line or line.startswith("input_bench")))
