"""A TCP proxy on loopback that puts a distance between a client and vira.

Every chunk read on one side is written to the other RTT/2 later, in order
per connection and direction, with at most WINDOW bytes held per direction
(a stand-in for the TCP window). Nothing a client sends on a new connection
leaves before one RTT has passed since it connected: the handshake a real
connection pays. Not modelled: a bandwidth cap, slow start, loss, TLS.

With hide_service_info, the proxy answers GET .../api/v1/service itself with
404 (after one RTT, as a service would) and forwards everything else: the
client then sees a service older than the question, and keeps to the
requests every version answers.

    python3 bench/distance/proxy.py --target 127.0.0.1:8080 --rtt-ms 80
    # prints "listening 127.0.0.1:<port>", serves until interrupted
"""

import argparse
import asyncio
import re

WINDOW = 4 << 20
CHUNK = 64 << 10

_NOT_FOUND_BODY = b'{"code":40400,"msg":"resource not found","data":{"requestId":"proxy"}}\n'
NOT_FOUND = (b"HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n"
             b"Content-Length: %d\r\n\r\n" % len(_NOT_FOUND_BODY) + _NOT_FOUND_BODY)

SERVICE_INFO = re.compile(rb"^GET (?:/[^ ]*)?/api/v1/service HTTP/1\.[01]$")
CONTENT_LENGTH = re.compile(rb"^content-length:[ \t]*([0-9]+)[ \t]*\r?$", re.IGNORECASE | re.MULTILINE)


class _Lane:
    """One direction of one connection: chunks due at a time, written in
    order, holding at most WINDOW bytes."""

    def __init__(self, writer):
        self.writer = writer
        self.queue = asyncio.Queue()
        self.held = 0
        self.room = asyncio.Event()
        self.room.set()
        self.broken = False

    async def put(self, due, data):
        if self.broken:
            return
        self.held += len(data)
        if self.held > WINDOW:
            self.room.clear()
        await self.queue.put((due, data))
        await self.room.wait()

    async def close_at(self, due):
        await self.queue.put((due, None))

    async def run(self):
        loop = asyncio.get_running_loop()
        try:
            while True:
                due, data = await self.queue.get()
                delay = due - loop.time()
                if delay > 0:
                    await asyncio.sleep(delay)
                if data is None:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
                self.writer.write(data)
                await self.writer.drain()
                self.held -= len(data)
                if self.held <= WINDOW:
                    self.room.set()
        except (ConnectionError, OSError):
            # The peer is gone: what is still to come is dropped, and the
            # side that feeds this lane must not wait for room.
            self.broken = True
            self.room.set()


class _RequestFilter:
    """Splits a client's byte stream into requests and takes out the service
    information ones. Bodies pass through as they come; only Content-Length
    framing is understood (all vira's client sends)."""

    def __init__(self):
        self.head = b""
        self.body_left = 0

    def feed(self, data):
        """Returns (bytes to forward, number of requests taken out)."""
        out, taken = [], 0
        while data:
            if self.body_left:
                n = min(self.body_left, len(data))
                out.append(data[:n])
                self.body_left -= n
                data = data[n:]
                continue
            self.head += data
            data = b""
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                break
            head, data = self.head[:end + 4], self.head[end + 4:]
            self.head = b""
            if b"transfer-encoding:" in head.lower():
                raise ValueError("the proxy's request filter understands Content-Length bodies only")
            length = CONTENT_LENGTH.search(head)
            self.body_left = int(length.group(1)) if length else 0
            if SERVICE_INFO.match(head.split(b"\r\n", 1)[0]) and self.body_left == 0:
                taken += 1
            else:
                out.append(head)
        return b"".join(out), taken


class DelayProxy:
    """Listens on 127.0.0.1 and forwards to target with the delays above.
    connections counts the connections it accepted."""

    def __init__(self, target_host, target_port, rtt_s, hide_service_info=False):
        self.target = (target_host, target_port)
        self.rtt = rtt_s
        self.hide_service_info = hide_service_info
        self.connections = 0
        self.server = None
        self.open = set()  # the tasks serving connections now

    async def start(self, host="127.0.0.1", port=0):
        self.server = await asyncio.start_server(self._serve, host, port)
        return self.server.sockets[0].getsockname()[1]

    async def stop(self):
        self.server.close()
        for task in list(self.open):
            task.cancel()
        await asyncio.gather(*self.open, return_exceptions=True)
        await self.server.wait_closed()

    async def _serve(self, client_reader, client_writer):
        self.connections += 1
        task = asyncio.current_task()
        self.open.add(task)
        try:
            await self._forward(client_reader, client_writer)
        finally:
            self.open.discard(task)
            client_writer.close()

    async def _forward(self, client_reader, client_writer):
        loop = asyncio.get_running_loop()
        opened = loop.time()
        try:
            server_reader, server_writer = await asyncio.open_connection(*self.target)
        except OSError:
            return
        half = self.rtt / 2
        up, down = _Lane(server_writer), _Lane(client_writer)
        request_filter = _RequestFilter() if self.hide_service_info else None

        async def upstream():
            try:
                while data := await client_reader.read(CHUNK):
                    # Nothing leaves the client before its handshake is done.
                    due = max(loop.time(), opened + self.rtt) + half
                    if request_filter:
                        data, taken = request_filter.feed(data)
                        for _ in range(taken):
                            await down.put(due + half, NOT_FOUND)
                    if data:
                        await up.put(due, data)
            except (ConnectionError, OSError, ValueError):
                pass
            await up.close_at(max(loop.time(), opened + self.rtt) + half)

        async def downstream():
            try:
                while data := await server_reader.read(CHUNK):
                    await down.put(loop.time() + half, data)
            except (ConnectionError, OSError):
                pass
            await down.close_at(loop.time() + half)

        try:
            await asyncio.gather(upstream(), downstream(), up.run(), down.run())
        finally:
            server_writer.close()


async def _main(args):
    host, port = args.target.rsplit(":", 1)
    proxy = DelayProxy(host, int(port), args.rtt_ms / 1000, args.hide_service_info)
    listen_host, listen_port = args.listen.rsplit(":", 1)
    bound = await proxy.start(listen_host, int(listen_port))
    print(f"listening {listen_host}:{bound}", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--target", required=True, help="host:port of vira serve")
    parser.add_argument("--rtt-ms", type=float, required=True, help="round-trip time to add")
    parser.add_argument("--listen", default="127.0.0.1:0", help="host:port to listen on (default 127.0.0.1:0)")
    parser.add_argument("--hide-service-info", action="store_true",
                        help="answer GET /api/v1/service with 404, as an older service does")
    try:
        asyncio.run(_main(parser.parse_args()))
    except KeyboardInterrupt:
        pass
