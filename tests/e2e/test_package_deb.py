"""The Debian package as a user installs it: built with CPack, checked by lintian, installed with
dpkg, the installed program bound to port 81 as an unprivileged user, the user service verified,
and removed again without a trace."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from server_harness import (Server, check, skip, masked_text_frame, port_81_free, recv_until, summary, ws_connect,
                            OK_FRAME)

BUILD = os.environ.get("Q_BINARY_DIR", "build")
PACKAGE = "q-velloro"
INSTALLED = "/usr/bin/q_velloro"
SERVICE = "/usr/lib/systemd/user/q-velloro.service"
NOBODY = 65534


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def build_package():
    """The .deb's path, built fresh from this build folder."""
    out = os.path.join(BUILD, "packages")
    shutil.rmtree(out, ignore_errors=True)
    made = run("cpack", "-G", "DEB", cwd=BUILD)
    check(made.returncode == 0, "cpack builds the package", made.stdout + made.stderr)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")] if os.path.isdir(out) else []
    check(len(debs) == 1 and debs[0].startswith("q_velloro_") and debs[0].endswith("_amd64.deb"),
          "one q_velloro_<version>_amd64.deb", debs)
    return os.path.join(out, debs[0]) if debs else None


def package_contents(deb):
    info = run("dpkg-deb", "-f", deb, "Package", "Version", "Depends").stdout
    check("Package: q-velloro" in info, "the package is named q-velloro", info)
    check("libssl3" in info and "libcap2-bin" in info, "its dependencies are computed, setcap among them", info)
    listing = run("dpkg-deb", "-c", deb).stdout
    for path in ("./usr/bin/q_velloro", "./usr/share/doc/q-velloro/README.md", "./usr/share/doc/q-velloro/copyright",
                 "./usr/lib/systemd/user/q-velloro.service", "./usr/share/applications/q_velloro.desktop"):
        check(path in listing, "the package holds " + path[1:], listing)
    lint = run("lintian", deb)
    errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
    check(not errors, "lintian finds no error", lint.stdout + lint.stderr)


def installed_program_serves(home):
    """The installed program as an unprivileged user on port 81: a client gets its OK."""
    if not port_81_free():
        skip("the installed program on port 81: the port is taken")
        return
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "DISPLAY": ""}
    with Server(program="setpriv", cwd=home, env=env,
                args=("--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", INSTALLED)) as server:
        check(server.wait_for(":: waiting for client connection...\n"), "the installed program starts as nobody",
              server.text)
        check(":: bind(0.0.0.0:81)" in server.text, "it binds port 81 without root", server.text)
        check(":: q_velloro " in server.text.split("\n")[0], "its first line gives its version", server.text)
        c = ws_connect(81)
        c.sendall(masked_text_frame("touchmove 1,1"))
        check(recv_until(c, OK_FRAME).endswith(OK_FRAME), "a client gets its OK from the installed program")
        c.close()
        check(server.stop(signal.SIGTERM, timeout=20) == 0, "SIGTERM stops it with status 0", server.text)


def service_verifies():
    runtime = tempfile.mkdtemp(prefix="qv_run_")
    os.chmod(runtime, 0o700)
    v = run("systemd-analyze", "verify", "--user", SERVICE, env={**os.environ, "XDG_RUNTIME_DIR": runtime},
            cwd=runtime)
    check(v.returncode == 0 and not v.stderr.strip() and not v.stdout.strip(),
          "systemd-analyze verifies the user service without a remark", v.stdout + v.stderr)
    shutil.rmtree(runtime, ignore_errors=True)
    unit = open(SERVICE).read()
    for line in ("PartOf=graphical-session.target", "After=graphical-session.target", "Restart=on-failure",
                 "WorkingDirectory=%E/q-velloro", "WantedBy=graphical-session.target"):
        check(line in unit, "the unit has " + line, unit)


def main():
    if os.geteuid() != 0:
        skip("the Debian package: installing it needs root")
        return summary()
    if run("dpkg-query", "-W", PACKAGE).returncode == 0:
        skip("the Debian package: q-velloro is installed on this machine already, and stays")
        return summary()
    deb = build_package()
    if not deb:
        return summary()
    package_contents(deb)
    home = tempfile.mkdtemp(prefix="qv_home_")
    os.chown(home, NOBODY, NOBODY)
    try:
        inst = run("dpkg", "-i", deb)
        check(inst.returncode == 0, "dpkg installs the package", inst.stdout + inst.stderr)
        files = [f for f in run("dpkg-query", "-L", PACKAGE).stdout.splitlines() if os.path.isfile(f)]
        cap = run("getcap", INSTALLED).stdout
        check("cap_net_bind_service=ep" in cap, "the installed program may bind low ports", cap)
        service_verifies()
        installed_program_serves(home)
    finally:
        rm = run("dpkg", "-r", PACKAGE)
    check(rm.returncode == 0, "dpkg removes the package", rm.stdout + rm.stderr)
    left = [f for f in files if os.path.exists(f)]
    check(files and not left, "nothing of the package is left behind", left)
    check(run("dpkg-query", "-W", PACKAGE).returncode != 0 or
          "not-installed" in run("dpkg-query", "-W", "-f=${Status}", PACKAGE).stdout,
          "dpkg knows the package no more")
    shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
