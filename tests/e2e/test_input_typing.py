"""Typing end to end: the real server on a throw-away Xvfb, driven by a WebSocket client, read back
from an xev window (the keys it gets and the text its input method makes of them) and from the
keyboard map (xmodmap), which must be the same after typing as before."""
import os
import re
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(__file__))
import test_input_x11 as x11  # noqa: E402
from server_harness import (Q_TEST_BIN, check, masked_text_frame, recv_until, reset_close,  # noqa: E402
                            summary, ws_connect)
from ack_client import Client  # noqa: E402
from test_input_x11 import Probe, TerminalServer, Xev, Xvfb, wait_until  # noqa: E402

# Named keys and the keysym each must give.
NAMED_KEYS = [
    ("enter", "Return"), ("backspace", "BackSpace"), ("tab", "Tab"), ("escape", "Escape"),
    ("delete", "Delete"), ("insert", "Insert"), ("home", "Home"), ("end", "End"), ("pageup", "Prior"),
    ("pagedown", "Next"), ("left", "Left"), ("right", "Right"), ("up", "Up"), ("down", "Down"),
] + [("f%d" % n, "F%d" % n) for n in range(1, 13)] + [
    ("space", "space"), ("menu", "Menu"), ("printscreen", "Print"), ("volumeup", "XF86AudioRaiseVolume"),
    ("volumedown", "XF86AudioLowerVolume"), ("mute", "XF86AudioMute"), ("playpause", "XF86AudioPlay"),
    ("nexttrack", "XF86AudioNext"), ("prevtrack", "XF86AudioPrev"), ("ctrl", "Control_L"),
    ("shift", "Shift_L"), ("alt", "Alt_L"), ("super", "Super_L"),
]

MODIFIERS = (0xFFE1, 0xFFE3, 0xFFE9, 0xFFEB)  # Shift_L, Control_L, Alt_L, Super_L


class TypingXev(Xev):
    """The xev window with the text of each key press, as its input method makes it."""

    def __init__(self, x_server):
        super().__init__(x_server, "400x300+0+0", binary="xev", name="q-typing-target")

    def typed(self):
        text = []
        for block in self.text().split("\n\n"):
            if not block.strip().startswith("KeyPress"):
                continue
            m = re.search(r'XmbLookupString gives \d+ bytes: (?:\([0-9a-f ]*\) )?"(.*)"\n', block + "\n")
            if m:
                text.append(m.group(1))
        return "".join(text)


def keymap(x_server):
    return x_server.run("xmodmap", "-pke")


def typing_under_xvfb():
    x = Xvfb()
    x.env["LANG"] = "C.UTF-8"  # xev's input method makes UTF-8 text
    probe = Probe(x.display)
    xev = TypingXev(x)
    try:
        # Without a window manager the keyboard goes to the window under the pointer.
        x.move(200, 150)
        before = keymap(x)
        check("U65E5" not in before and "Cyrillic" not in before, "the keymap lacks the test's characters")
        server = TerminalServer(x)
        c = Client(server.port)

        # Text with characters the keymap has (some on the shifted level) and lacks.
        text = "Hello, Свят! ✓ 日本"
        t0 = time.monotonic()
        c.send("text " + text)
        check(wait_until(lambda: xev.typed() == text, 20), "text types exactly its characters", repr(xev.typed()))
        print("figure: text of %d characters, sent to typed in the window: %.1f ms"
              % (len(text), (time.monotonic() - t0) * 1000))
        check(wait_until(lambda: keymap(x) == before, 20), "the keymap is put back after typing")
        check(probe.keys_down(MODIFIERS) == [], "no modifier left pressed by text", probe.keys_down(MODIFIERS))
        xev.new_events(settle=0.2)

        # Separators inside a text record are text; a line feed is Enter.
        c.send("text a, b\nc")
        # (Return's own text, a carriage return, is not read back: the log is read as lines.)
        check(wait_until(lambda: xev.typed() == text + "a, bc", 20), "separators are text",
              repr(xev.typed()))
        events = xev.new_events(settle=0.2)
        check("pReturn" in events, "a line feed gives Return", events)

        # A chord: the presses, then the releases in the reverse order.
        c.send("key ctrl+shift+t")
        events = xev.new_events(6)
        check(events == ["pControl_L", "pShift_L", "pT", "rT", "rShift_L", "rControl_L"],
              "key ctrl+shift+t presses and releases in order", events)

        # A key the keymap lacks is pressed through a spare key code, put back after its release.
        c.send("key ctrl+ж")
        events = xev.new_events(4)
        check(events == ["pControl_L", "pU0436", "rU0436", "rControl_L"], "key ctrl+ж presses a key the keymap "
              "lacks", events)
        check(wait_until(lambda: keymap(x) == before, 20), "the keymap is put back after the key")

        # Each named key gives its keysym.
        for name, keysym in NAMED_KEYS:
            c.send("key " + name)
            events = xev.new_events(2, settle=0.05)
            check(events == ["p" + keysym, "r" + keysym], "key %s gives %s" % (name, keysym), events)

        # An unknown name presses nothing and says so once.
        c.send("key hyper+x")
        c.send("key hyper+y")
        check(xev.new_events(settle=0.3) == [], "an unknown key presses nothing")
        check(server.text.count('!! key: unknown key "hyper+') == 1, "an unknown key is logged once",
              server.text[-400:])

        # A client that drops off the network right after its chord leaves nothing pressed.
        dropped = ws_connect(server.port)
        dropped.sendall(masked_text_frame("key ctrl+alt+super+shift+f5"))
        recv_until(dropped, b"OK\r\n", 20)
        reset_close(dropped)
        check(wait_until(lambda: server.text.count(".fin") >= 1, 20), "the dropped connection ended")
        check(probe.keys_down(MODIFIERS) == [], "a dropped client leaves no modifier pressed",
              probe.keys_down(MODIFIERS))

        # A stop right after typing puts the keymap back at once.
        c.send("text ж")
        check(wait_until(lambda: xev.typed().endswith("ж"), 20), "a character typed just before the stop")
        c.close()
        code = server.stop()
        check(code == 0 and keymap(x) == before, "the stop puts the keymap back", code)
        check(probe.keys_down(MODIFIERS) == [], "and leaves nothing pressed")
    finally:
        xev.stop()
        probe.close()
        x.stop()


def main():
    if not os.path.exists(Q_TEST_BIN):
        print("skip: no server program at " + Q_TEST_BIN)
        return 0
    try:
        try:
            typing_under_xvfb()
        except Exception:
            check(False, "scenario ran to its end", traceback.format_exc())
    finally:
        for p in x11.children:
            x11.end_process(p)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
