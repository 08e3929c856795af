#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/ (run from anywhere).

Seeds are real inputs: the handshakes of RFC 6455 and of hybi-00 as their documents give them,
requests as browsers send them, frames as clients send them, and the command texts of the
touchpad page. Each target reads a few control bytes before its data (see fuzz/<target>.cpp)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# The opening handshake: the request text as read.
RFC6455_SAMPLE = (b"GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  b"Origin: http://example.com\r\nSec-WebSocket-Protocol: chat, superchat\r\n"
                  b"Sec-WebSocket-Version: 13\r\n\r\n")
HYBI00_SAMPLE = (b"GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
                 b"Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                 b"Origin: http://example.com\r\n\r\n^n:ds[4U")
CHROME = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:81\r\nConnection: Upgrade\r\nPragma: no-cache\r\n"
          b"Cache-Control: no-cache\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
          b"(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36\r\nUpgrade: websocket\r\n"
          b"Origin: http://127.0.0.1:8000\r\nSec-WebSocket-Version: 13\r\n"
          b"Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en-US,en;q=0.9\r\n"
          b"Sec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw==\r\n"
          b"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n")
FIREFOX = (b"GET / HTTP/1.1\r\nHost: localhost:81\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; "
           b"rv:121.0) Gecko/20100101 Firefox/121.0\r\nAccept: */*\r\nAccept-Language: en-US,en;q=0.5\r\n"
           b"Accept-Encoding: gzip, deflate, br\r\nSec-WebSocket-Version: 13\r\n"
           b"Origin: https://localhost\r\nSec-WebSocket-Extensions: permessage-deflate\r\n"
           b"Sec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEC==\r\nConnection: keep-alive, Upgrade\r\n"
           b"Sec-Fetch-Dest: websocket\r\nSec-Fetch-Mode: websocket\r\nSec-Fetch-Site: same-origin\r\n"
           b"Pragma: no-cache\r\nCache-Control: no-cache\r\nUpgrade: websocket\r\n\r\n")
PYTHON_WEBSOCKETS = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8081\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: 9nQbh7e3JmFh2tk0w5Mqdw==\r\nSec-WebSocket-Version: 13\r\n"
                     b"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
                     b"User-Agent: Python/3.11 websockets/10.4\r\n\r\n")
upgrades = {
    "rfc6455_sample": RFC6455_SAMPLE,
    "hybi00_sample": HYBI00_SAMPLE,
    "chrome": CHROME,
    "firefox": FIREFOX,
    "python_websockets": PYTHON_WEBSOCKETS,
    "lower_case": RFC6455_SAMPLE.lower(),
    "empty_key_value": b"GET / HTTP/1.1\r\nSec-WebSocket-Key:\r\nSec-WebSocket-Protocol:\r\n\r\n",
    "hybi00_no_blank": HYBI00_SAMPLE.replace(b"4 @1  46546xW%0l 1 5", b"4@146546xW%0l15"),
    "hybi00_big_number": HYBI00_SAMPLE.replace(b"4 @1  46546xW%0l 1 5", b"9999999999999 9"),
    "hybi00_long_origin": HYBI00_SAMPLE.replace(b"http://example.com", b"http://" + b"o" * 140),
    "long_protocol": RFC6455_SAMPLE.replace(b"chat, superchat", b"p" * 1990),
    "no_blank_line": b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Fill: " + b"a" * 4000,
}
for name, data in upgrades.items():
    write("upgrade", name, data)


# Frames: framing bit (0 RFC 6455, 1 hybi-00), region size (8 + 4 n), cut count, cuts, stream.
def masked(opcode_byte, payload, mask=b"\x37\xfa\x21\x3d"):
    n = len(payload)
    if n < 126:
        header = bytes([opcode_byte, 0x80 | n])
    elif n < 65536:
        header = bytes([opcode_byte, 0x80 | 126]) + struct.pack(">H", n)
    else:
        header = bytes([opcode_byte, 0x80 | 127]) + struct.pack(">Q", n)
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def frames(rfc, region, cuts, stream):
    return bytes([0 if rfc else 1, region, len(cuts)] + list(cuts)) + stream


text = masked(0x81, b"touchmove 5,-3")
frame_seeds = {
    "one_frame": frames(True, 255, [], text),
    "two_frames_one_read": frames(True, 255, [], text + masked(0x81, b"down L, up L")),
    "split_every_byte": frames(True, 255, [1], text + masked(0x81, b"scroll 0,-2\nzoom 120")),
    "split_in_second": frames(True, 255, [len(text) + 3, 200], text + masked(0x81, b"up L")),
    "length_126": frames(True, 255, [], masked(0x81, b"touchmove 1,1\n" * 15)),
    "length_127_high_bytes": frames(True, 255, [], bytes([0x81, 0xFF, 1, 2, 3, 4, 0, 0, 0, 5]) +
                                    b"\x00\x00\x00\x00down L"),
    "unmasked": frames(True, 255, [], b"\x81\x06down L"),
    "close": frames(True, 255, [], masked(0x81, b"down L") + masked(0x88, b"\x03\xe8")),
    "ping": frames(True, 255, [], masked(0x89, b"hi")),
    "rsv1": frames(True, 255, [], masked(0xC1, b"x")),
    "stray_continuation": frames(True, 255, [], masked(0x80, b"x")),
    "fragments": frames(True, 255, [3, 5], masked(0x01, b"down ") + masked(0x00, b"L") + masked(0x80, b"")),
    "longer_than_region": frames(True, 10, [7], masked(0x81, b"touchmove 1,1" * 5)),
    "hybi00_frame": frames(False, 255, [], b"\x00down L\xff"),
    "hybi00_two_frames": frames(False, 255, [4], b"\x00down L\xff\x00up L\xff"),
    "hybi00_no_terminator": frames(False, 255, [], b"\x00touchmove 1,1"),
    "hybi00_empty_close": frames(False, 255, [], b"\x00zoom 1\xff\x00\xff"),
    "hybi00_bad_first": frames(False, 255, [], b"\xff\x00"),
    "hybi00_region_full": frames(False, 3, [5], b"\x00" + b"a" * 40 + b"\xff"),
}
for name, data in frame_seeds.items():
    write("decrypt", name, data)

# The receive loop: region choice (256, 300, 512, 1024, 4096 bytes), cut count, cuts, stream.
def loop(region, cuts, stream):
    return bytes([region, len(cuts)] + list(cuts)) + stream


close = masked(0x88, b"\x03\xe8")
loop_seeds = {
    "message_and_close": loop(0, [], text + close),
    "ping_and_close": loop(3, [], masked(0x89, b"hi") + close),
    "fragments_with_a_ping": loop(3, [3, 7, 1], masked(0x01, b"touchmove 40,3") + masked(0x89, b"p") +
                                  masked(0x80, b"0") + close),
    "fragments_every_byte": loop(5, [1], masked(0x02, b"scroll") + masked(0x00, b" 0,") + masked(0x80, b"-2")),
    "fragments_beyond_region": loop(0, [9], masked(0x01, b"a" * 120) + masked(0x00, b"b" * 120) +
                                    masked(0x80, b"c" * 40)),
    "interleaved": loop(3, [], masked(0x01, b"down") + masked(0x81, b"up L")),
    "length_2_32_plus_6": loop(3, [5], text + bytes([0x81, 0xFF, 0, 0, 0, 1, 0, 0, 0, 6]) +
                               b"\x00\x00\x00\x00down L"),
    "length_top_bit": loop(3, [], bytes([0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 4]) + b"\x00\x00\x00\x00down"),
    "close_one_byte": loop(3, [], text + masked(0x88, b"\x03")),
    "many_messages": loop(4, [13, 2], b"".join(masked(0x81, b"touchmove %d,1" % i) for i in range(12))),
}
for name, data in loop_seeds.items():
    write("receive_loop", name, data)

# pick_opcode: cut count, cuts, then the bytes sent.
opcode_seeds = {
    "ascii": b"\x01\x04OK\r\nOK\r\n",
    "utf8_cut": b"\x02\x01\x03" + "é€😀".encode(),
    "start_continuation": b"\x01\x10\x80\x80OK\r\n",
    "invalid_later": b"\x01\x04OK\r\n\xc3(OK\r\n",
    "lone_terminators": b"\x03\x01\x02\x04\xff\x00\xffOK\r\n",
    "f8_first": b"\x01\x08\xf8OK\r\nOK",
}
for name, data in opcode_seeds.items():
    write("pick_opcode", name, data)

# utf16_to_utf8: a control byte (0xFF: a 2-byte repeat count follows), then UTF-16LE units.
def units(*values):
    return b"".join(struct.pack("<H", v) for v in values)


utf16_seeds = {
    "sample": b"\x00" + units(0x61, 0xE9, 0x20AC, 0xD83D, 0xDE00),
    "lone_low": b"\x00" + units(0x61, 0xDC00, 0x62),
    "high_then_letter": b"\x00" + units(0xD83D, 0x61),
    "high_at_end": b"\x00" + units(0x61, 0xD83D),
    "name_pem": b"\x00" + "localhost.pem".encode("utf-16-le"),
    "at_the_limit": b"\xff\x55\x54" + units(0x20AC),  # 21845 x 3 bytes = 65535
    "one_past": b"\xff\x7f\xff" + units(0x61, 0x61),  # 32768 x 2 bytes = 65536
}
for name, data in utf16_seeds.items():
    write("utf16_to_utf8", name, data)

# Registry files.
reg = ('Windows Registry Editor Version 5.00\r\n\r\n'
       '[HKEY_CURRENT_USER\\SOFTWARE\\dornhelm\\framewick\\pen]\r\n'
       '"use_mickeys"=dword:00000000\r\n"name"="a \\"quoted\\" text"\r\n'
       '"big"=hex(b):01,02,03,04,05,06,07,08\r\n"blob"=hex:de,ad,\\\r\n  be,ef\r\n@="default"\r\n')
registry_seeds = {
    "export_utf8": reg.encode(),
    "export_utf16": b"\xff\xfe" + reg.encode("utf-16-le"),
    "bom_utf8": b"\xef\xbb\xbf" + reg.encode(),
    "plain_line": b'"use_mickeys"=dword:7\n',
    "other_key": b'[HKEY_CURRENT_USER\\SOFTWARE\\other]\n"use_mickeys"=dword:00000001\n',
    "as_string": b'"use_mickeys"="1"\n',
    "deleted": b'"use_mickeys"=dword:1\n"use_mickeys"=-\n',
    "malformed": b'"use_mickeys"=dword:123456789\n"x=\n[\n"y"=hex(zz):00\n',
}
for name, data in registry_seeds.items():
    write("registry", name, data)

# exec_msg: control byte (pointer mode, print, print_once, applications), then the message.
messages = [b"down L", b"down L, up L", b"touchmove 5,-3", b"touchmove 5, 3", b"scroll 0,-2\nzoom 120",
            b"down Q", b"tap L", b"scroll 1,2,3", b"up\ndown L", b"down L\n\nup L", b"down \nup L",
            b" down L", b"nothing", b"zoom -120", b"touchmove 5", b"touchmove 5,",
            b"touchmove 99999999999,-99999999999", b"scroll -40,200, zoom 240, down X, up X",
            "text Hello, \u0421\u0432\u044f\u0442! \u2713 \u65e5\u672c".encode(), b"key ctrl+shift+t",
            b"key alt+tab, down L", b"down L, text a, b\nc\td", b"key ctrl+,, key f5\nkey hyper+x",
            b"text ok\xff", "text \U0001F600\r\n".encode()]
for i, m in enumerate(messages):
    write("exec_msg", "message_%02d" % i, bytes([(i * 37) & 0xFF]) + m)

# The log's escaping: requests as printed, and texts with controls and broken UTF-8.
for name, data in [("request", RFC6455_SAMPLE), ("hybi00", HYBI00_SAMPLE),
                   ("terminal_title", b"GET /\x1b]0;title\x07 HTTP/1.1\r\n\r\n"),
                   ("utf8", "caf\u00e9 \u20ac \U0001F600 \u0085".encode()),
                   ("broken_utf8", b"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82 \xff\x7f")]:
    write("log_escape", name, data)

# Terminal keys: a count of cuts and each cut (6 bits of size, bit 7: the next read is late),
# then the bytes a terminal sends.
for name, cuts, data in [
        ("letters", [], b"qQ\x1b"),
        ("arrows", [(2, False), (1, False)], b"\x1b[A\x1bOB\x1b[1;5C\x1b[3~\x1b[15;2~"),
        ("alt_and_late_esc", [(1, True), (2, False)], b"\x1bq\x1b\x1b[D\x1b"),
        ("utf8_split", [(1, False), (1, True)], "\u00e9\u20ac".encode() + b"\xe2\x82"),
        ("long_csi", [], b"\x1b[" + b"1;" * 20 + b"A\x1b[Z")]:
    write("console_keys", name, bytes([len(cuts)]) + bytes(c | (0x80 if late else 0) for c, late in cuts) + data)

# Window profiles: the release flags, then two image paths separated by a NUL.
for name, flags, a, b in [("explorer_win8", 3, b"C:\\Windows\\EXPLORER.EXE", b"/opt/visio/visio"),
                          ("chrome_first", 1, b"/opt/chrome/chrome --type=renderer", b"photoshop"),
                          ("none", 0, b"/usr/bin/xterm", b""),
                          ("sound_forge", 2, b"/opt/Sound Forge/forge", b"notepad++.exe")]:
    write("window_profile", name, bytes([flags]) + a + b"\x00" + b)

# The TLS record path: setup (bit 0: TLS 1.2; bit 1: an AES cipher), staging size / 64, bytes
# per socket call (0: all), then steps of two bytes each (and the data some steps take):
# 0 client data, 1 raw bytes (0x81: a record header first), 2 server receive, 3 server send
# (0x83: in KiB), 4 key update, 5 close_notify, 6 a failing socket call, 7 bytes per call.
def tls_steps(*steps):
    out = b""
    for step in steps:
        out += bytes(step[:2]) + (step[2] if len(step) > 2 else b"")
    return out


CLIENT_TEXT = b"touchmove 3,-2" * 2
for name, head, steps in [
        ("exchange_tls13", b"\x00\x40\x00", tls_steps((0, 6, CLIENT_TEXT[:25]), (2, 255), (3, 3), (2, 10))),
        ("exchange_tls12", b"\x03\x40\x00", tls_steps((0, 6, CLIENT_TEXT[:25]), (2, 3), (2, 255), (3, 40))),
        ("small_pieces", b"\x00\x00\x07", tls_steps((0, 6, CLIENT_TEXT[:25]), (2, 1), (7, 3), (2, 200))),
        ("key_update", b"\x00\x10\x00", tls_steps((4, 1), (0, 2, CLIENT_TEXT[:9]), (2, 64), (3, 5), (2, 64))),
        ("close_notify", b"\x00\x10\x00", tls_steps((0, 1, CLIENT_TEXT[:5]), (5, 0), (2, 64), (2, 64))),
        ("big_send", b"\x00\x40\x00", tls_steps((0x83, 200), (6, 3), (3, 1))),
        ("bad_record", b"\x00\x40\x00", tls_steps((0x81, 40, b"\x17" + bytes(range(40))), (2, 100))),
        ("recv_reset", b"\x01\x40\x00", tls_steps((6, 4), (2, 100)))]:
    write("tls_record", name, head + steps)

# A connection's first bytes: the setup byte (bits 0-2: the region's size, 64 to 4096; bit 3: TLS
# offered; bit 4: pairing on, with the target's fixed key), then what the client sends. The ClientHello is one of Python's, kept as it was made.
CLIENT_HELLO = bytes.fromhex(
    "1603010200010001fc0303bedf5f5e2e6235ec9d2c43b4c15907be3b25950585a213e638a498e12ae3029020c37fa75f"
    "22e878dfad3e0b78fdad837f4c5e93971847a3b1408ad1d02a2baa42003e130213031301c02cc030009fcca9cca8ccaa"
    "c02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d003c0035002f00ff01000175"
    "0000000e000c0000096c6f63616c686f7374000b000403000102000a00160014001d0017001e00190018010001010102"
    "01030104002300000016000000170000000d002a0028040305030603080708080809080a080b08040805080604010501"
    "0601030303010302040205020602002b0009080304030303020301002d00020101003300260024001d00200cd53bbadd"
    "71370f4389c40c4189ee354d52e4e509fed0c7e59c5d91ce222f63001500c60000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000")
UPGRADE = RFC6455_SAMPLE.replace(b"Host: server.example.com", b"Host: 127.0.0.1")
for name, setup, data in [
        ("upgrade_and_frame", 7, UPGRADE + masked(0x81, b"touchmove 1,1")),
        ("upgrade_small_region", 2, UPGRADE),
        ("hybi00", 7, HYBI00_SAMPLE + b"\x00down L\xff"),
        ("origin_same_host", 7, UPGRADE.replace(b"http://example.com", b"http://127.0.0.1:8000")
         + masked(0x81, b"touchmove 1,1")),
        ("origin_null", 15, UPGRADE.replace(b"http://example.com", b"null")),
        ("pairing_key", 23, UPGRADE.replace(b"GET /chat ", b"GET /chat?key=00112233445566778899aabbccddeeff ")),
        ("pairing_wrong_key", 23, UPGRADE.replace(b"GET /chat ", b"GET /?a=1&key=00112233445566778899aabbccddeefe ")),
        ("pairing_no_key", 31, UPGRADE),
        ("origin_two", 7, UPGRADE.replace(b"Origin: http://example.com", b"Origin: http://127.0.0.1\r\n"
                                                                           b"Sec-WebSocket-Origin: http://127.0.0.1")),
        ("page", 7, b"GET / HTTP/1.1\r\nHost: 127.0.0.1:81\r\nAccept: text/html\r\n\r\n"),
        ("page_head", 5, b"HEAD /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
        ("page_missing", 4, b"GET /nothing/here?x=1 HTTP/1.1\r\n\r\n"),
        ("page_unfinished", 3, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
        ("lower_case_method", 7, b"get / HTTP/1.1\r\n\r\n"),
        ("other_method", 7, b"POST / HTTP/1.1\r\n\r\n"),
        ("client_hello", 15, CLIENT_HELLO),
        ("client_hello_no_tls", 7, CLIENT_HELLO),
        ("nothing", 7, b"")]:
    write("first_read", name, bytes([setup]) + data)
