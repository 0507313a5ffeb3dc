#!/usr/bin/python3
"""WebSocket echo server for the client tests (Debian python3-websockets).

    /usr/bin/python3 py_ws_echo.py --host 127.0.0.1 --port 18090

Echoes every text and binary message unchanged; loopback only. Messages up to
64 MiB are accepted (the library's default limit is 1 MiB).
"""
import argparse
import asyncio
import signal

import websockets


async def echo(ws, _path=None):
    try:
        async for msg in ws:
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=18090)
    a = p.parse_args()
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set_result, None)
    async with websockets.serve(echo, a.host, a.port, compression=None, max_size=64 * 1024 * 1024):
        await stop


asyncio.run(main())
