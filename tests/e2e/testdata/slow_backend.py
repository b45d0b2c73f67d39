"""An HTTP/1.1 backend that answers every request after a delay.

usage: slow_backend.py [--conflict-first] DELAY_SECONDS PORT...; prints "ready" once every
port listens. Each answer is 200 "slow"; connections are kept for further requests.
With --conflict-first, the first attempt of each request (known by its X-Request-Key
header) is answered 409 and later ones 200 "ok".
"""
import asyncio
import resource
import sys

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
args = sys.argv[1:]
CONFLICT_FIRST = args[:1] == ["--conflict-first"]
if CONFLICT_FIRST:
    args = args[1:]
DELAY = float(args[0])
seen = set()


def answer(key):
    if not CONFLICT_FIRST:
        return b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nslow\n"
    if key is not None and key not in seen:
        seen.add(key)
        return b"HTTP/1.1 409 Conflict\r\nContent-Length: 9\r\n\r\nconflict\n"
    return b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"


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
            writer.write(answer(key))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    servers = [await asyncio.start_server(handle, "127.0.0.1", int(p), backlog=4096) for p in args[1:]]
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


asyncio.run(main())
