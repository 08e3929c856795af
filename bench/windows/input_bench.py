"""Runs the Windows input benchmark (input_bench.exe of the Windows build) under Wine, on a
throw-away Xvfb with a prefix of its own, and prints its figures. Not a test.
Usage: python3 bench/windows/input_bench.py [build-windows folder]"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "windows"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from test_input_x11 import Xvfb  # noqa: E402
from wine_harness import Wine, windows_build  # noqa: E402


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else windows_build()
    exe = os.path.join(build, "bench", "windows", "input_bench.exe")
    if not os.path.exists(exe):
        print("no %s: scripts/build-windows.sh builds it" % exe)
        return 1
    x_server = Xvfb()
    try:
        wine = Wine(display=x_server.display)
    except AssertionError as e:
        x_server.stop()
        print(e)
        return 1
    try:
        print("Wine %s, Xvfb 1920x1080" % wine.run(["--version"])[1].strip(), flush=True)
        run = subprocess.run([wine.loader, exe], env=wine.env, stdin=subprocess.DEVNULL, timeout=600)
        return run.returncode
    finally:
        wine.close()
        x_server.stop()


if __name__ == "__main__":
    sys.exit(main())
