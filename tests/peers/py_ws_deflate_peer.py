"""permessage-deflate echo server (Debian python3-websockets) for the
compression interop test, loopback only. It accepts the parameters the client
offers (no limits of its own) and prints its port on stdout."""
import asyncio
import signal
import sys

import websockets
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory


async def echo(ws, path=None):
    try:
        async for message in ws:
            # A message starting with "frag:" comes back in 1000-unit
            # fragments (one compressed message, RSV1 on the first frame).
            if message[:5] in ("frag:", b"frag:"):
                await ws.send([message[i:i + 1000] for i in range(0, len(message), 1000)])
            else:
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass


async def main():
    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set_result, None)
    async with websockets.serve(echo, "127.0.0.1", 0, compression=None, max_size=64 * 1024 * 1024,
                                extensions=[ServerPerMessageDeflateFactory()]) as server:
        port = server.sockets[0].getsockname()[1]
        sys.stdout.write("%d\n" % port)
        sys.stdout.flush()
        await stop


asyncio.run(main())
