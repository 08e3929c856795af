"""Ending a compositor's session: every process of the group its start made (the session bus,
PipeWire, the compositor), not only the one the test started. A compositor may outlive the
session's own process after SIGTERM (headless mutter went on, spinning, once its bus had gone), so
what is left after a grace period gets SIGKILL."""
import os
import signal
import subprocess
import time


def living_members(pgid):
    """The processes of group `pgid` that have not ended (zombies left out)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if len(fields) > 2 and fields[0] != "Z" and int(fields[2]) == pgid:
            found.append(int(entry))
    return found


def end_process(proc, grace=10.0):
    """SIGTERM to `proc` while it runs, SIGKILL when it has not ended after `grace`; waits for it."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def end_group(proc, grace=10.0):
    """SIGTERM to the group `proc` leads, then SIGKILL to whatever of it still runs after `grace`."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + grace
    while living_members(proc.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if living_members(proc.pid):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        pass
