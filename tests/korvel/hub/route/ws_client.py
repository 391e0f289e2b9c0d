#!/usr/bin/python3
# A WebSocket client for the controller tests: connects, prints each text message on a line of its own
# (JSON lines keep their own line feed) with the seconds since the handshake, and stops after COUNT messages.
# usage: ws_client.py URL COUNT [HEADER:VALUE ...]
import asyncio
import sys
import time

import websockets


async def main():
    url, count = sys.argv[1], int(sys.argv[2])
    headers = [tuple(h.split(":", 1)) for h in sys.argv[3:]]
    try:
        async with websockets.connect(url, extra_headers=headers, max_size=None, open_timeout=10,
                                      close_timeout=0.2) as ws:
            start = time.monotonic()
            for _ in range(count):
                msg = await asyncio.wait_for(ws.recv(), 20)
                sys.stdout.write("%.3f %s" % (time.monotonic() - start, msg))
                sys.stdout.flush()
    except websockets.exceptions.InvalidStatusCode as e:
        print("status %d" % e.status_code)
    except websockets.exceptions.ConnectionClosed:
        print("closed")


asyncio.run(main())
