"""Standard WebSocket clients that speak the protocol as its RFC writes it, over ws:// and wss://:
Node's built-in WebSocket (lower-case header names, an empty first message), python3-tornado
(capitalised header names), python3-aiohttp with a heartbeat ping every second kept up for 5 s,
and python3-websocket (websocket-client) with ping_interval=1 and an empty message. Each gets
"OK\\r\\n" per message sent, the empty one included, pongs that carry their pings' payload back,
and a clean close with 1000."""
import asyncio
import json
import os
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_clients import no_verify_context  # noqa: E402
from server_harness import Server, check, free_port, self_signed_pem, summary  # noqa: E402

MESSAGES = 5
OK = "OK\r\n"
KEPT_UP_S = 5.0  # how long the heartbeat clients stay connected
PING_PAYLOAD = b"q-echo"  # a pong must carry its ping's payload back


def node_builtin(url):
    """Node's own WebSocket; node 20 has it behind a flag, later versions without."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ws_node_builtin_client.js")
    has_it = subprocess.run(["node", "-e", "process.exit(typeof WebSocket === 'undefined' ? 1 : 0)"],
                            capture_output=True, timeout=30).returncode == 0
    env = dict(os.environ)
    if url.startswith("wss:"):
        env["NODE_TLS_REJECT_UNAUTHORIZED"] = "0"  # the test's own self-signed certificate
    out = subprocess.run(["node", *([] if has_it else ["--experimental-websocket"]), script, url, str(MESSAGES)],
                         capture_output=True, text=True, timeout=60, env=env)
    lines = out.stdout.strip().splitlines()
    result = json.loads(lines[-1]) if lines else {"error": "nothing printed: " + out.stderr}
    return result.get("replies"), result.get("close"), result.get("error")


def tornado_client(url):
    from tornado.httpclient import HTTPRequest
    from tornado.websocket import websocket_connect

    async def run():
        conn = await websocket_connect(HTTPRequest(url, validate_cert=False, connect_timeout=20))
        replies = []
        for i in range(MESSAGES):
            await conn.write_message("touchmove %d,1" % i)
            replies.append(await asyncio.wait_for(conn.read_message(), 20))
        conn.close(1000)
        end = await asyncio.wait_for(conn.read_message(), 20)  # None once the close is answered
        return replies, {"code": conn.close_code, "clean": end is None}, None

    return asyncio.run(run())


def aiohttp_client(url):
    """A heartbeat ping every second; one message after each pong, for KEPT_UP_S at least."""
    import aiohttp

    async def run():
        options = {"ssl": no_verify_context()} if url.startswith("wss:") else {}
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(url, heartbeat=1.0, autoping=False, **options) as ws:
                started = time.monotonic()
                replies, pongs, echoed, sent = [], 0, 0, 1
                await ws.send_str("touchmove 1,1")
                await ws.ping(PING_PAYLOAD)  # besides the heartbeat's own, which carry nothing
                while time.monotonic() - started < KEPT_UP_S or pongs < 4 or not echoed:
                    if time.monotonic() - started > 6 * KEPT_UP_S:
                        return replies, None, "%d pongs, %d with the ping's payload" % (pongs, echoed)
                    msg = await ws.receive(timeout=10)
                    if msg.type == aiohttp.WSMsgType.PONG:
                        pongs += 1
                        if msg.data == PING_PAYLOAD:
                            echoed += 1
                        elif msg.data:
                            return replies, None, "a pong with %r, not its ping's payload" % msg.data
                        await ws.send_str("touchmove 1,1")
                        sent += 1
                    elif msg.type == aiohttp.WSMsgType.TEXT:
                        replies.append(msg.data)
                    else:
                        return replies, None, "unexpected %r after %d pongs" % (msg, pongs)
                while len(replies) < sent:  # the last messages' acknowledgements are on their way
                    msg = await ws.receive(timeout=10)
                    replies.append(msg.data if msg.type == aiohttp.WSMsgType.TEXT else repr(msg))
                await ws.close()
                kept = time.monotonic() - started
                return replies, {"code": ws.close_code, "clean": True, "pongs": pongs, "kept": kept,
                                 "sent": sent, "echoed": echoed}, None

    replies, close, error = asyncio.run(run())
    if close and (close["pongs"] < 4 or close["kept"] < KEPT_UP_S or close["echoed"] != 1):
        error = "kept up %.1f s with %d pongs, %d echoing" % (close["kept"], close["pongs"], close["echoed"])
    return replies, close, error


def websocket_client(url):
    """websocket-client's own keep-alive (ping_interval=1, a pong due within 0.8 s); the first
    message is empty; one message after each pong, until three pongs have come."""
    import websocket

    replies, state = [], {"pongs": 0, "sent": 0, "close": None, "error": None, "closing": False}
    done = threading.Event()

    def on_open(ws):
        ws.send("")
        state["sent"] += 1

    def on_message(ws, message):
        replies.append(message)
        if state["pongs"] >= 3 and len(replies) == state["sent"] and not state["closing"]:
            # The close frame goes out as any frame; the server's answer ends run_forever
            # through on_close with its code (this version's close() from a callback would not).
            state["closing"] = True
            ws.send(struct.pack("!H", 1000), opcode=websocket.ABNF.OPCODE_CLOSE)

    def on_pong(ws, data):
        if data != PING_PAYLOAD:
            state["error"] = "a pong with %r, not its ping's payload" % data
        state["pongs"] += 1
        if not state["closing"]:
            ws.send("touchmove 1,1")
            state["sent"] += 1

    def on_error(ws, error):
        state["error"] = repr(error)

    def on_close(ws, code, reason):
        state["close"] = {"code": code, "clean": True}
        done.set()

    app = websocket.WebSocketApp(url, on_open=on_open, on_message=on_message, on_pong=on_pong,
                                 on_error=on_error, on_close=on_close)
    options = {"sslopt": {"cert_reqs": ssl.CERT_NONE, "check_hostname": False}} if url.startswith("wss:") else {}
    runner = threading.Thread(target=app.run_forever, kwargs=dict(ping_interval=1, ping_timeout=0.8,
                                                                 ping_payload=PING_PAYLOAD.decode(), **options),
                              daemon=True)
    runner.start()
    if not done.wait(30):
        app.close()
        state["error"] = state["error"] or "no close within 30 s"
    runner.join(10)
    if state["close"] is not None:
        state["close"]["sent"] = state["sent"]
    return replies, state["close"], state["error"]


CLIENTS = [
    ("node built-in WebSocket", node_builtin, MESSAGES),
    ("python3-tornado", tornado_client, MESSAGES),
    ("python3-aiohttp heartbeat=1", aiohttp_client, None),
    ("python3-websocket ping_interval=1", websocket_client, None),
]


def run_all(url, scheme, server):
    for name, client, expected in CLIENTS:
        started = time.monotonic()
        try:
            replies, close, error = client(url)
        except Exception as e:  # a client that fails raises its own kind of error
            replies, close, error = None, None, repr(e)
        # The expected count is what was sent: the clients that send after each pong say how many.
        ok_count = expected if expected is not None else (close or {}).get("sent", -1)
        check(error is None and replies == [OK] * ok_count and close is not None and close.get("code") == 1000,
              "%s over %s: %d acknowledgements, closed with %s (%.1f s)"
              % (name, scheme, len(replies or []), close and close.get("code"), time.monotonic() - started),
              (error, replies, close, server.text[-3000:]))
    failures = [line for line in server.text.splitlines() if line.startswith("!!")]
    check(failures == [], "%s: no failure in the log" % scheme, failures)


def main():
    folder = tempfile.mkdtemp(prefix="qv_std_clients_")
    self_signed_pem(folder)
    port = free_port()
    try:
        with Server(env={"Q_TEST_PORT": str(port), "DISPLAY": ""}, cwd=folder) as server:
            check(server.wait_for("waiting for client connection"), "the server starts with TLS", server.text)
            run_all("ws://127.0.0.1:%d/" % port, "ws", server)
            run_all("wss://127.0.0.1:%d/" % port, "wss", server)
            check(server.proc.poll() is None, "the server still runs", server.text[-3000:])
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
