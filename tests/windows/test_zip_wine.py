"""The Windows zip as a user gets it: its listing, and the .exe unpacked from it started under Wine
and serving on port 81."""
import os
import shutil
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from server_harness import (OK_FRAME, Server, check, masked_text_frame, port_81_free, recv_until,  # noqa: E402
                            skip, summary, ws_connect)

BUILD = os.environ["Q_BINARY_DIR"]
START = 60.0  # Wine's first start of a program on a busy machine


def the_zip():
    folder = os.path.join(BUILD, "packages")
    zips = [f for f in os.listdir(folder) if f.startswith("q_velloro-") and f.endswith("-windows.zip")]
    check(len(zips) == 1, "one q_velloro-<version>-windows.zip", zips)
    return os.path.join(folder, zips[0])


def listing(path):
    version = os.path.basename(path)[len("q_velloro-"):-len("-windows.zip")]
    top = "q_velloro-%s-windows/" % version
    with zipfile.ZipFile(path) as z:
        names = sorted(z.namelist())
        print(":: " + os.path.basename(path))
        for info in z.infolist():
            print("   %9d  %s" % (info.file_size, info.filename))
        check(names == sorted(top + n for n in ("README.txt", "q_velloro.exe", "use_mickeys-direct.reg")),
              "the zip holds the .exe, README.txt and the example setting in one folder", names)
        readme = z.read(top + "README.txt").decode()
        check(readme.startswith("q_velloro %s\r\n" % version) and "## Windows" in readme and "## Test it" not in readme,
              "README.txt is the README's Windows section with the version", readme[:300])
        reg = z.read(top + "use_mickeys-direct.reg").decode()
        check(reg.startswith("Windows Registry Editor Version 5.00\r\n") and '"use_mickeys"=dword:00000000' in reg,
              "the example .reg sets use_mickeys 0 as reg import reads it", reg)
    return version, top


def unpacked_exe_serves(path, version, top):
    if not port_81_free():
        skip("the unpacked program: port 81 is taken")
        return
    folder = tempfile.mkdtemp(prefix="qv_zip_")
    try:
        with zipfile.ZipFile(path) as z:
            z.extractall(folder)
        exe = os.path.join(folder, top, "q_velloro.exe")
        with Server(exe, cwd=os.path.join(folder, top)) as server:
            check(server.wait_for(":: waiting for client connection...\n", START),
                  "q_velloro.exe from the zip starts under Wine", server.text)
            check(":: q_velloro %s\n" % version in server.text, "and prints its version", server.text[:500])
            s = ws_connect(81, 30)
            s.sendall(masked_text_frame("down Q"))
            check(recv_until(s, OK_FRAME, 30).endswith(OK_FRAME), "and serves on port 81")
            s.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    path = the_zip()
    version, top = listing(path)
    unpacked_exe_serves(path, version, top)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
