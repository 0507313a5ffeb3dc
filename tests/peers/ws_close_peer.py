#!/usr/bin/python3
"""A one-session WebSocket echo server (Debian python3-websockets) that says
how the client ended the session, for the client's closing-handshake tests.

    ws_close_peer.py PORT_FILE

Listens on an ephemeral port of 127.0.0.1 (written to PORT_FILE), echoes the
messages of the first session, then prints "close <code>" (the code of the
client's close frame, 1006 when there was none) and exits.
"""
import asyncio
import os
import sys

import websockets


async def main():
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, _path=None):
        try:
            async for msg in ws:
                await ws.send(msg)
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        if not done.done():
            done.set_result(ws.close_code)

    async with websockets.serve(handler, "127.0.0.1", 0, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        with open(sys.argv[1] + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(sys.argv[1] + ".tmp", sys.argv[1])
        code = await asyncio.wait_for(done, 30)
        print("close %s" % code, flush=True)


asyncio.run(main())
