"""A link delayed by a fixed time each way: a TCP relay on 127.0.0.1 that hands every byte on
`delay` after it came, in both directions, with at most `window` bytes on the way in each
direction (the link's bandwidth-delay product: a sender meets back-pressure beyond it).

    python3 delayed_link.py --to PORT [--delay-ms 25] [--window BYTES]

prints the port it listens on, then relays until it is ended. The kernel here has no netem
(tc's qdisc of delays), so the benchmark delays its link with this instead; the relay is
transparent to TLS, HTTP/2 and its flow control, whose window updates come a round trip late
as they would across a network."""

import argparse
import asyncio
import collections
import time


async def pump(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, delay: float, window: int) -> None:
    queue: collections.deque[tuple[float, bytes]] = collections.deque()
    held = 0
    arrived = asyncio.Event()
    room = asyncio.Event()
    room.set()
    ended = False

    async def read() -> None:
        nonlocal held, ended
        while True:
            await room.wait()
            data = await reader.read(256 * 1024)
            if not data:
                ended = True
                arrived.set()
                return
            queue.append((time.monotonic() + delay, data))
            held += len(data)
            if held >= window:
                room.clear()
            arrived.set()

    async def write() -> None:
        nonlocal held
        while True:
            while not queue:
                if ended:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                arrived.clear()
                await arrived.wait()
            due, data = queue.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
            held -= len(data)
            if held < window:
                room.set()

    reading = asyncio.ensure_future(read())
    try:
        await write()
    except (ConnectionError, OSError):
        pass
    finally:
        reading.cancel()


async def serve(arguments: argparse.Namespace) -> None:
    delay = arguments.delay_ms / 1000

    async def relay(client_reader: asyncio.StreamReader, client_writer: asyncio.StreamWriter) -> None:
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", arguments.to)
        except OSError:
            client_writer.close()
            return
        try:
            await asyncio.gather(pump(client_reader, server_writer, delay, arguments.window),
                                 pump(server_reader, client_writer, delay, arguments.window))
        finally:
            for writer in (client_writer, server_writer):
                writer.close()

    server = await asyncio.start_server(relay, "127.0.0.1", 0, backlog=512)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=25)
    parser.add_argument("--window", type=int, default=4 * 1024 * 1024)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
