"""A WebSocket client of the end-to-end input tests, which waits for each message's
acknowledgement, and the pointer position a test keeps while it moves by touchmove only (no
compositor tells a client where the pointer is)."""
import asyncio

import websockets


class Client:
    """A WebSocket client that waits for the acknowledgement of each message."""

    def __init__(self, port):
        self.loop = asyncio.new_event_loop()

        async def connect():  # inside the loop: this websockets takes the running loop
            return await websockets.connect("ws://127.0.0.1:%d/" % port, open_timeout=20, ping_interval=None)
        self.ws = self.loop.run_until_complete(connect())

    def send(self, text, acknowledged=True):
        async def go():
            await self.ws.send(text)
            if acknowledged:
                reply = await asyncio.wait_for(self.ws.recv(), 20)
                assert reply == "OK\r\n", repr(reply)
        self.loop.run_until_complete(go())

    def close(self):
        try:
            self.loop.run_until_complete(asyncio.wait_for(self.ws.close(), 5))
        except Exception:  # the server may have gone already
            pass
        # The protocol's own tasks end before their loop does.
        pending = asyncio.all_tasks(self.loop)
        for task in pending:
            task.cancel()

        async def drain():
            await asyncio.gather(*pending, return_exceptions=True)
        self.loop.run_until_complete(drain())
        self.loop.close()


class Pointer:
    """Where the test has put the pointer (layout coordinates), moved by touchmove only."""

    def __init__(self, client, x, y):
        self.c, self.x, self.y = client, x, y

    def go(self, x, y):
        self.c.send("touchmove %d,%d" % (x - self.x, y - self.y))
        self.x, self.y = x, y
