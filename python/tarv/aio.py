"""Pages awaited from asyncio, fetched by a pool of threads of the client's own."""
from __future__ import annotations

import asyncio
import concurrent.futures
from types import TracebackType
from typing import Any, Dict, Optional, Type

from . import _native
from .api import check_serving, request
from .errors import ServerGone, Timeout
from .options import OptionValue, check_options, keep_for
from .page import Page
from .server import Server

# How often the client looks whether its server is still there.
WATCH_INTERVAL = 0.2


class AsyncClient:
    """Awaitable pages from one server: FetchBridge for a fetch or script
    server, RenderBridge for a render server.

    Each request runs on one thread of the client's pool (its Push and Pop on
    the same thread); at most `concurrency` are in flight, and the module's
    gate is raised to admit that many threads. The event loop never waits
    for a page."""

    def __init__(self, server: Server, concurrency: int = 16) -> None:
        if not isinstance(server, Server):
            raise TypeError("server must be a tarv.Server, not %s" % type(server).__name__)
        if isinstance(concurrency, bool) or not isinstance(concurrency, int) or concurrency < 1:
            raise ValueError("concurrency must be a positive int, not %r" % (concurrency,))
        self.server = server
        self.concurrency = concurrency
        self.kind = "render" if server.engine == "render" else "fetch"
        module = _native.bridge_for(self.kind)
        if 0 <= module.Bound() < concurrency:
            module.RaiseBound(concurrency)
        self._executor = concurrent.futures.ThreadPoolExecutor(concurrency, thread_name_prefix="tarv-async")
        self._closed = False
        self._gone: Optional["asyncio.Future[None]"] = None
        self._watcher: Optional["asyncio.Task[None]"] = None

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.close()

    def _watch_server(self) -> "asyncio.Future[None]":
        if self._gone is None:
            loop = asyncio.get_running_loop()
            self._gone = loop.create_future()
            self._watcher = loop.create_task(self._watch(self._gone))
        return self._gone

    async def _watch(self, gone: "asyncio.Future[None]") -> None:
        while self.server.alive:
            await asyncio.sleep(WATCH_INTERVAL)
        if not gone.done():
            gone.set_result(None)

    def _one(self, url: str, options: Dict[str, OptionValue]) -> Page:
        return request(self.kind, url, self.server.pid, self.server.engine, options)

    async def get(self, url: str, timeout: Optional[float] = None, **given: Any) -> Page:
        """One page. `timeout` (seconds) becomes the engine's limit (`keep`)
        and bounds the wait: past it, tarv.Timeout. tarv.ServerGone as soon
        as the server is gone. A cancelled get's request ends on its thread
        and frees the slot."""
        if self._closed:
            raise RuntimeError("AsyncClient is closed")
        if not isinstance(url, str):
            raise TypeError("url must be a str, not %s" % type(url).__name__)
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
                raise ValueError("timeout must be a positive number of seconds, not %r" % (timeout,))
        options = check_options(given, "get", self.server.engine)
        if timeout is not None:
            options.setdefault("keep", keep_for(timeout))
        if self.kind == "render":
            options.setdefault("snapshot", False)
        check_serving(self.server.pid)
        gone = self._watch_server()
        page = asyncio.wrap_future(self._executor.submit(self._one, url, options))
        try:
            done, _ = await asyncio.wait((page, gone), timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        except BaseException:
            _discard(page)  # cancelled: the thread, if it began, ends the request
            raise
        if page in done:
            return page.result()
        _discard(page)
        if gone in done:
            raise ServerGone("Server terminated.")
        raise Timeout("TIMEOUT")

    async def close(self) -> None:
        """Lets the requests in flight end and waits for the threads; requests
        not begun yet are dropped."""
        self._closed = True
        if self._watcher is not None:
            self._watcher.cancel()
            try:
                await self._watcher
            except asyncio.CancelledError:
                pass
            self._watcher = None
        self._executor.shutdown(wait=False, cancel_futures=True)
        await asyncio.get_running_loop().run_in_executor(None, self._executor.shutdown, True)


def _discard(page: "asyncio.Future[Page]") -> None:
    if page.done():
        if not page.cancelled():
            page.exception()  # seen: no "never retrieved" report
    else:
        page.cancel()
