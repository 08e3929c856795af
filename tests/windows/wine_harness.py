"""Running Windows programs of the tests under Wine: a prefix of the test's own with its wineserver
kept running (so that each start takes a fraction of a second), on the X display the test gives."""
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def windows_build():
    """The Windows build folder: $Q_WINDOWS_BUILD, else build-windows in the source tree."""
    source = os.environ.get("Q_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
    return os.environ.get("Q_WINDOWS_BUILD", os.path.join(source, "build-windows"))


def wine_tool(name):
    for candidate in (shutil.which(name), "/usr/lib/wine/" + name):
        if candidate and os.path.exists(candidate):
            return candidate
    raise AssertionError("no %s: scripts/packages-windows.txt installs wine64" % name)


class Wine:
    """A fresh prefix in a folder of its own, and a folder for the programs the test copies."""

    def __init__(self, display=None):
        self.loader = wine_tool("wine64")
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
        boot = self.run(["wineboot", "-i"], timeout=300)
        assert boot.returncode == 0, "wineboot failed: %r" % boot.stderr[-2000:]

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
        return subprocess.run([self.loader, *argv], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)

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
