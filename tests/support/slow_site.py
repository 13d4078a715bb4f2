"""A site at the speed of the network: every page answers after a fixed
delay (100 ms, as a remote site does), 8 KiB of HTML with links to other
pages of the site. Its own small asyncio HTTP/1.1 server from the standard
library, with keep-alive and a deep listen backlog, so that a thousand
crawler connections at once are what is measured, not the site.

    with SlowSite(pages=2000) as site:        # a thread, a free loopback port
        site.url(0)                           # http://127.0.0.1:PORT/p/0
        site.served                           # pages answered so far

    python3 tests/support/slow_site.py --port 8100 --pages 2000   # by hand

Page n links to the 10 pages after it (modulo the page count), so a crawl
from page 0 reaches every page; /robots.txt allows everything.

The crawl suite crawls it; the bench measures crawls of it (in a process of
its own there)."""
import argparse
import asyncio
import socket
import threading

PAGE_BYTES = 8192
LINKS = 10
DELAY = 0.1


def page_body(n, pages):
    links = "".join('<a href="/p/%d">page %d</a>\n' % ((n + k) % pages, (n + k) % pages)
                    for k in range(1, LINKS + 1))
    head = ("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Page %d</title></head>\n"
            "<body><h1>Page %d</h1>\n%s" % (n, n, links))
    tail = "</body></html>\n"
    filler = PAGE_BYTES - len(head) - len(tail)
    return (head + "<p>" + "x" * max(0, filler - 8) + "</p>\n" + tail).encode()


class SlowSite:
    def __init__(self, pages=2000, delay=DELAY, host="127.0.0.1", port=0, backlog=4096):
        self.pages = pages
        self.delay = delay
        self.served = 0
        self._bodies = [page_body(n, pages) for n in range(pages)]
        self._socket = socket.create_server((host, port), backlog=backlog, reuse_port=False)
        self.host, self.port = self._socket.getsockname()[:2]
        self._loop = None
        self._thread = None
        self._started = threading.Event()
        self._stop = None

    def url(self, n):
        return "http://%s:%d/p/%d" % (self.host, self.port, n)

    def urls(self, count=None):
        return [self.url(n) for n in range(self.pages if count is None else count)]

    def __enter__(self):
        self._thread = threading.Thread(target=self._run, name="slow-site", daemon=True)
        self._thread.start()
        self._started.wait()
        return self

    def __exit__(self, *exc):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join()
        self._socket.close()

    def serve_forever(self):
        self._run()

    def _run(self):
        self._loop = asyncio.new_event_loop()
        self._loop.run_until_complete(self._serve())
        self._loop.close()

    async def _serve(self):
        self._stop = asyncio.Event()
        server = await asyncio.start_server(self._client, sock=self._socket, backlog=4096)
        self._started.set()
        async with server:
            await self._stop.wait()

    async def _client(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                line = head.split(b"\r\n", 1)[0].split()
                path = line[1].decode() if len(line) > 1 else "/"
                close = b"connection: close" in head.lower()
                await asyncio.sleep(self.delay)
                status, body, kind = self._answer(path)
                writer.write(b"HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n"
                             % (status, kind, len(body), b"Connection: close\r\n" if close else b"")
                             + body)
                await writer.drain()
                self.served += 1
                if close:
                    break
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    def _answer(self, path):
        if path == "/robots.txt":
            return b"200 OK", b"User-agent: *\nAllow: /\n", b"text/plain"
        if path.startswith("/p/"):
            try:
                n = int(path[3:])
            except ValueError:
                n = -1
            if 0 <= n < self.pages:
                return b"200 OK", self._bodies[n], b"text/html; charset=utf-8"
        return b"404 Not Found", b"not here\n", b"text/plain"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8100)
    parser.add_argument("--pages", type=int, default=2000)
    parser.add_argument("--delay", type=float, default=DELAY)
    args = parser.parse_args()
    site = SlowSite(args.pages, args.delay, args.host, args.port)
    print("serving %d pages on %s" % (args.pages, site.url(0)), flush=True)
    try:
        site.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
