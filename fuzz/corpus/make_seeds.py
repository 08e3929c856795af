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
            b"touchmove 99999999999,-99999999999", b"scroll -40,200, zoom 240, down X, up X"]
for i, m in enumerate(messages):
    write("exec_msg", "message_%02d" % i, bytes([(i * 37) & 0xFF]) + m)
