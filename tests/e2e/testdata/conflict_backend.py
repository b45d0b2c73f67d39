"""An HTTP/1.1 backend that answers the first attempt of each request 409 and later ones 200.

usage: conflict_backend.py DELAY_SECONDS PORT; prints "ready" once it listens.
A request is known by its X-Request-Key header; every answer waits DELAY_SECONDS, so that
the resends of concurrent requests are in flight together.
"""
import asyncio
import sys

DELAY = float(sys.argv[1])
seen = set()


async def handle(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            key = None
            for line in head.split(b"\r\n"):
                name, _, value = line.partition(b":")
                if name.lower() == b"content-length":
                    length = int(value)
                elif name.lower() == b"x-request-key":
                    key = value.strip()
            if length:
                await reader.readexactly(length)
            await asyncio.sleep(DELAY)
            if key is not None and key not in seen:
                seen.add(key)
                writer.write(b"HTTP/1.1 409 Conflict\r\nContent-Length: 9\r\n\r\nconflict\n")
            else:
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", int(sys.argv[2]), backlog=1024)
    print("ready", flush=True)
    await server.serve_forever()


asyncio.run(main())
