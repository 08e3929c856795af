"""A Wine of a test's own, for tests that need a desktop: a fresh prefix with its wineserver kept
running (so that each start takes a fraction of a second), on the X display the test gives.

scripts/test-windows.sh runs every Windows test in one shared prefix without a display. A desktop
test cannot use that one: the prefix's desktop is made once, by the first program, with the
display that program had, and synthetic input and the foreground are the whole desktop's, so they
must not meet the other tests' programs."""
import os
import shlex
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_DIR = "/usr/lib/wine"
# Making a prefix takes seconds; many more on a loaded machine.
BOOT_TIMEOUT = 300


def windows_build():
    """The Windows build folder: $Q_WINDOWS_BUILD, else the one the Windows test run names
    ($Q_BINARY_DIR), else build-windows in the source tree."""
    source = os.environ.get("Q_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
    return os.environ.get("Q_WINDOWS_BUILD") or os.environ.get("Q_BINARY_DIR") or os.path.join(source,
                                                                                             "build-windows")


def wine_tool(name):
    path = os.path.join(WINE_DIR, name)
    if not os.path.exists(path):
        raise AssertionError("no %s: scripts/packages-windows.txt installs wine64" % path)
    return path


def wine_loader():
    """The Wine the test run uses ($Q_RUN_PREFIX), else Debian's."""
    prefix = shlex.split(os.environ.get("Q_RUN_PREFIX", ""))
    return prefix[0] if prefix else wine_tool("wine64")


class Wine:
    """A fresh prefix in a folder of its own, and a folder for the programs the test copies."""

    def __init__(self, display=None):
        self.loader = wine_loader()
        self.server_tool = os.path.join(os.path.dirname(self.loader), "wineserver")
        if not os.path.exists(self.server_tool):
            self.server_tool = wine_tool("wineserver")
        self.root = tempfile.mkdtemp(prefix="qv_wine_")
        self.prefix = os.path.join(self.root, "prefix")
        self.programs = os.path.join(self.root, "programs")
        os.makedirs(self.programs)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        # No Mono and no Gecko: nothing here needs them, and asking for them stalls.
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        if display:
            self.env["DISPLAY"] = display
        else:
            self.env.pop("DISPLAY", None)
        # In the foreground (-f), so that it is this test's own child; persistent (-p) between
        # the programs.
        self.server = subprocess.Popen([self.server_tool, "-f", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        code, _ = self.run(["wineboot", "-i"], timeout=BOOT_TIMEOUT)
        if code != 0:
            self.close()
            raise AssertionError("wineboot -i failed (%s)" % ("timed out" if code is None else "status %d" % code))

    def path(self, unix_path):
        """The Windows name of a file: the whole Unix tree is drive Z:."""
        return "Z:" + os.path.abspath(unix_path).replace("/", "\\")

    def copy(self, exe, name, folder=None):
        """A copy of `exe` named `name` (in `folder` under the programs folder, if given)."""
        where = os.path.join(self.programs, folder) if folder else self.programs
        os.makedirs(where, exist_ok=True)
        target = os.path.join(where, name)
        if not os.path.exists(target):
            shutil.copy(exe, target)
        return target

    def start(self, argv, stdout=subprocess.DEVNULL):
        return subprocess.Popen([self.loader, *argv], env=self.env, stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.DEVNULL)

    def run(self, argv, timeout=120):
        """Runs a program to its end: (status, output), status None when it ran out of time.
        Its output goes through a file: Wine's helpers that it starts (a console host, services)
        would keep a pipe open for as long as the wineserver runs."""
        with tempfile.TemporaryFile(dir=self.root) as out:
            p = subprocess.Popen([self.loader, *argv], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT)
            try:
                code = p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                code = None
            out.seek(0)
            return code, out.read().decode("utf-8", "replace")

    def close(self):
        """Ends every program of the prefix and its wineserver, then removes the folder."""
        subprocess.run([self.server_tool, "-k"], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60)
        try:
            self.server.wait(30)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        shutil.rmtree(self.root, ignore_errors=True)
