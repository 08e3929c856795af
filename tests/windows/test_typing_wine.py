"""Typing of the Windows program end to end: q_velloro_test.exe under Wine on a throw-away Xvfb,
driven by a WebSocket client, read back from a recorder window (tests/windows/recorder.cpp): the
WM_CHAR units a text makes, a character beyond the basic plane as a surrogate pair, and the key
messages of the named keys with their virtual-key codes."""
import os
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from test_desktop_wine import RECORDER_EXE, SERVER_EXE, Recorder, place, start_server  # noqa: E402
from wine_harness import Wine  # noqa: E402
from server_harness import check, summary  # noqa: E402
from ack_client import Client  # noqa: E402
from process_group import end_process  # noqa: E402
from test_input_x11 import Xvfb, children, wait_until  # noqa: E402

# Named keys and their virtual-key codes; the extended ones carry the extended-key bit.
NAMED_KEYS = [
    ("enter", 0x0D, 0), ("backspace", 0x08, 0), ("tab", 0x09, 0), ("escape", 0x1B, 0), ("delete", 0x2E, 1),
    ("insert", 0x2D, 1), ("home", 0x24, 1), ("end", 0x23, 1), ("pageup", 0x21, 1), ("pagedown", 0x22, 1),
    ("left", 0x25, 1), ("right", 0x27, 1), ("up", 0x26, 1), ("down", 0x28, 1),
] + [("f%d" % n, 0x6F + n, 0) for n in range(1, 13)] + [
    ("space", 0x20, 0), ("menu", 0x5D, 1), ("volumeup", 0xAF, 1), ("volumedown", 0xAE, 1), ("mute", 0xAD, 1),
    ("playpause", 0xB3, 1), ("nexttrack", 0xB0, 1), ("prevtrack", 0xB1, 1), ("super", 0x5B, 1),
]


def units(text):
    data = text.encode("utf-16-le")
    return ["char %04x" % int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]


def key_lines(events):
    return [e for e in events if e.startswith(("vk ", "key "))]


def typing(wine, x_server):
    server, port = start_server(wine)
    target = Recorder(wine, wine.copy(RECORDER_EXE, "recorder.exe"), 0, 0, 400, 300)
    try:
        place(x_server, target, 100, 100)
        c = Client(port)
        # The window in front gets the keys; a first key shows that it does.
        c.send("key f1")
        check(wait_until(lambda: any(e.startswith("vk up 70") for e in target.lines()), 30),
              "the recorder gets the keys", target.lines()[-10:])
        target.events()

        text = "Hello, Свят! ✓ 日本 😀"
        want = units(text)
        t0 = time.monotonic()
        c.send("text " + text)
        got = []
        wait_until(lambda: got.extend(e for e in target.events() if e.startswith("char ")) or len(got) >= len(want),
                   30)
        print("figure: text of %d characters, sent to its last WM_CHAR under Wine: %.1f ms"
              % (len(text), (time.monotonic() - t0) * 1000))
        check(got == want, "text gives its UTF-16 units as WM_CHAR, the emoji as a surrogate pair", got)
        check(units("😀") == ["char d83d", "char de00"], "the emoji is a pair")

        c.send("key ctrl+shift+t")
        wait_until(lambda: sum(1 for e in target.lines()[target.seen:] if e.startswith(("vk ", "key "))) >= 6, 20)
        got = key_lines(target.events())
        check([" ".join(e.split()[:3]) for e in got] == ["key down ctrl", "key down shift", "vk down 54", "vk up 54",
                                                         "key up shift", "key up ctrl"],
              "key ctrl+shift+t presses and releases in order", got)

        for name, vk, extended in NAMED_KEYS:
            c.send("key " + name)
            wait_until(lambda: any(e.startswith("vk up %02x" % vk) for e in target.lines()[target.seen:]), 20)
            got = key_lines(target.events())
            fields = [e.split() for e in got]
            ok = (len(fields) == 2 and [f[1:3] for f in fields] == [["down", "%02x" % vk], ["up", "%02x" % vk]] and
                  all(f[4] == str(extended) for f in fields) and
                  # The scan code comes with it (the media keys have none on the keyboard Wine sees).
                  (vk >= 0xA0 or all(f[3] != "00" for f in fields)))
            check(ok, "key %s gives virtual key %02x%s" % (name, vk, " (extended)" if extended else ""), got)

        c.send("key alt+tab")
        wait_until(lambda: sum(1 for e in target.lines()[target.seen:] if e.startswith(("vk ", "key "))) >= 4, 20)
        got = [" ".join(e.split()[:3]) for e in key_lines(target.events())]
        check(got == ["key down alt", "vk down 09", "vk up 09", "key up alt"], "key alt+tab", got)
        c.close()
        check(wait_until(lambda: target.held() == "-", 20), "nothing held after the client's end", target.held())
    finally:
        target.stop()
        server.stop()


def main():
    for path in (SERVER_EXE, RECORDER_EXE):
        if not os.path.exists(path):
            print("skip: no %s (scripts/build-windows.sh builds it)" % path)
            return 0
    x_server = Xvfb()
    try:
        wine = Wine(display=x_server.display)
    except AssertionError as e:
        x_server.stop()
        check(False, "a Wine prefix for the typing tests", e)
        return summary()
    try:
        try:
            typing(wine, x_server)
        except Exception:
            check(False, "typing: scenario ran to its end", traceback.format_exc())
    finally:
        for p in children:
            end_process(p)
        wine.close()
        x_server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
