"""The download handler's flow: each request runs whole (its server made
ready, Push, then Pop) on one of the handler's own threads, as many as
CONCURRENT_REQUESTS; the crawl's loop only waits for the outcome,
never longer than the request's download_timeout, and fails at once the
requests whose server went away. One keeper per engine starts the handler's
servers (again when they die) and stops them when the crawl ends."""
from __future__ import annotations

import asyncio
import logging
import threading
import weakref
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple, Union

from scrapy import Request
from scrapy.core.downloader.handlers.base import BaseDownloadHandler
from scrapy.crawler import Crawler
from scrapy.http import Response
from scrapy.utils.asyncio import AsyncioLoopingCall, CallLaterResult, call_later, create_looping_call, \
    is_asyncio_available, run_in_thread
from scrapy.utils.defer import maybe_deferred_to_future
from twisted.internet.defer import Deferred
from twisted.internet.task import LoopingCall

from .. import _native
from ..api import request as push_pop
from ..options import OptionValue
from ..page import Page
from ..server import PAGE_ENGINES, STOP_LIMIT, Keeper, close_all, serving
from .failures import DownloadFailed, failure_for, timed_out
from .request_options import RequestOptions
from .responses import check_size, note_page, response_for
from .threads import Threads

log = logging.getLogger("tarv.scrapy")

# How long a request may wait for its server to (re)start before its own time-out begins.
START_ALLOWANCE = 120.0
# How often the servers of requests in flight are looked at.
WATCH_INTERVAL = 0.25
# How long close() waits for the handler's threads once the servers are stopped.
DRAIN_LIMIT = STOP_LIMIT


def _from_threads() -> Callable[..., object]:
    """What hands a call from one of the handler's threads to the crawl's loop:
    the asyncio loop's call_soon_threadsafe when the crawl runs on asyncio
    (the asyncio reactor's callFromThread would cost every request a further
    turn of the loop, through a callLater(0)), else the reactor's
    callFromThread."""
    if is_asyncio_available():
        return asyncio.get_running_loop().call_soon_threadsafe
    from twisted.internet import reactor
    return reactor.callFromThread  # type: ignore[no-any-return]


class _Pending:
    """One request in flight; `outcome` fires once, on the reactor's thread."""

    def __init__(self, request: Request, engine: str, options: Dict[str, OptionValue], timeout: float) -> None:
        self.request = request
        self.engine = engine
        self.options = options
        self.timeout = timeout
        self.outcome: "Deferred[Response]" = Deferred()
        self.pid = 0  # the server it went to, once known (set on its thread)
        self.timers: List[CallLaterResult] = []

    @property
    def done(self) -> bool:
        return bool(self.outcome.called)

    def cancel_timers(self) -> None:
        for timer in self.timers:
            timer.cancel()
        self.timers.clear()

    def finish(self, value: Union[Response, BaseException]) -> None:
        self.cancel_timers()
        if self.outcome.called:
            return
        if isinstance(value, BaseException):
            self.outcome.errback(value)
        else:
            self.outcome.callback(value)


class _Downloads:
    """What the handlers of one crawl share (Scrapy makes one handler per
    scheme): the threads, the keepers of the servers, the requests in
    flight."""

    def __init__(self, crawler: Crawler) -> None:
        settings = crawler.settings
        self.request_options = RequestOptions(crawler)
        given_servers: Dict[str, Any] = settings.getdict("TARV_SERVERS")
        given_args: Dict[str, Any] = settings.getdict("TARV_SERVER_ARGS")
        for name in list(given_servers) + list(given_args):
            if name not in PAGE_ENGINES:
                raise ValueError("TARV_SERVERS and TARV_SERVER_ARGS name engines (%s), not %r"
                                 % (", ".join(PAGE_ENGINES), name))
        self.concurrency = max(1, settings.getint("CONCURRENT_REQUESTS"))
        self.maxsize = settings.getint("DOWNLOAD_MAXSIZE")
        self.warnsize = settings.getint("DOWNLOAD_WARNSIZE")
        self.default_engine = self.request_options.default_engine
        self.keepers = {engine: Keeper(engine, _args(given_args.get(engine)), pid=_pid(given_servers.get(engine)))
                        for engine in PAGE_ENGINES}
        for module in (_native.fetch_bridge, _native.render_bridge):
            if 0 <= module.Bound() < self.concurrency:
                module.RaiseBound(self.concurrency)
        self._threads = Threads(self.concurrency, "tarv-scrapy")
        self._from_threads: Optional[Callable[..., object]] = None
        self._pending: Dict[int, _Pending] = {}
        self._watcher: Union[AsyncioLoopingCall, LoopingCall, None] = None
        self._closed = False
        # The default engine's server starts now, beside Scrapy's own start.
        self._threads.call(lambda ok, error: None, self._warm_up)

    def _warm_up(self) -> None:
        try:
            self.keepers[self.default_engine].ready()
        except Exception as error:  # the requests report it again, one by one
            log.error("no browser-server --engine %s to send requests to: %s", self.default_engine, error)

    # -- requests ----------------------------------------------------------

    async def download(self, request: Request) -> Response:
        if self._closed:
            raise RuntimeError("the download handler is closed")
        engine, options, timeout = self.request_options(request)
        if self._from_threads is None:
            self._from_threads = _from_threads()
        from_threads = self._from_threads
        pending = _Pending(request, engine, options, timeout)
        key = id(pending)
        self._pending[key] = pending
        # Until its server is ready the request may wait for a start; then its own time-out holds.
        pending.timers.append(call_later(timeout + START_ALLOWANCE, self._time_out, pending))
        self._watch()

        def got(ok: bool, value: object) -> None:
            from_threads(self._deliver, ok, value, pending)
        self._threads.call(got, self._get, pending)
        try:
            return await maybe_deferred_to_future(pending.outcome)
        finally:
            pending.cancel_timers()
            self._pending.pop(key, None)

    def _get(self, pending: _Pending) -> Optional[Tuple[Page, Response]]:
        """One request, on one of the handler's threads: the one place a page is
        obtained. Its server (started, or started again, by its keeper),
        then Push and Pop; None when the request ended while it waited for
        a thread."""
        if pending.done:
            return None
        server = self.keepers[pending.engine].ready()
        pending.pid = server.pid
        assert self._from_threads is not None
        self._from_threads(self._arm, pending)
        kind = "render" if pending.engine == "render" else "fetch"
        page = push_pop(kind, pending.request.url, server.pid, server.engine, pending.options)
        check_size(pending.request, page, self.maxsize, self.warnsize)
        return page, response_for(page, pending.engine)

    def _arm(self, pending: _Pending) -> None:
        """The request's own time-out, from the moment its server is ready."""
        if not pending.done:
            pending.timers.append(call_later(pending.timeout, self._time_out, pending))

    def _time_out(self, pending: _Pending) -> None:
        pending.finish(timed_out(pending.request.url, pending.timeout))

    def _deliver(self, ok: bool, got: Any, pending: _Pending) -> None:
        """On the loop's thread: what _get returned (`ok`) or raised."""
        if pending.done or got is None:
            return
        if not ok:
            pending.finish(failure_for(got, pending.request.url, pending.timeout))
            return
        page, response = got
        note_page(pending.request.meta, page)
        pending.finish(response)

    def _watch(self) -> None:
        """While requests are in flight, fails at once those whose server went away."""
        if self._watcher is not None and self._watcher.running:
            return
        self._watcher = create_looping_call(self._look)
        self._watcher.start(WATCH_INTERVAL, now=False)

    def _look(self) -> None:
        gone: Dict[int, bool] = {}
        for pending in list(self._pending.values()):
            pid = pending.pid
            if pid and not pending.done:
                if pid not in gone:
                    gone[pid] = not serving(pid)
                if gone[pid]:
                    pending.finish(DownloadFailed(pending.request.url, "gone",
                                                  "browser-server %d went away while getting %s"
                                                  % (pid, pending.request.url)))
        if (not self._pending or self._closed) and self._watcher is not None and self._watcher.running:
            self._watcher.stop()

    # -- the end -----------------------------------------------------------

    async def close(self) -> None:
        """Stops the servers the handler started, then its threads (at most
        the servers' stop limit and the drain limit)."""
        if self._closed:
            return
        self._closed = True
        for pending in list(self._pending.values()):
            pending.finish(DownloadFailed(pending.request.url, "closed", "the download handler closed"))
        if self._watcher is not None and self._watcher.running:
            self._watcher.stop()
        left = await run_in_thread(self._shut_down)
        if left:
            log.warning("threads still in a request after %.0f s: %s", DRAIN_LIMIT, " ".join(left))

    def _shut_down(self) -> List[str]:
        """On a thread: stops the servers, then the handler's threads once
        their requests end (at most DRAIN_LIMIT); the names of those still in one."""
        close_all(self.keepers.values())
        return self._threads.stop(DRAIN_LIMIT)


_shared: "weakref.WeakKeyDictionary[Crawler, _Downloads]" = weakref.WeakKeyDictionary()
_users: "weakref.WeakKeyDictionary[Crawler, int]" = weakref.WeakKeyDictionary()
_shared_lock = threading.Lock()


class DownloadHandler(BaseDownloadHandler):
    """Scrapy's download handler for http and https through browser-server.
    The handlers of one crawl share one set of threads and one server per
    engine; the last one closed stops them."""

    lazy = False

    def __init__(self, crawler: Crawler) -> None:
        super().__init__(crawler)
        with _shared_lock:
            downloads = _shared.get(crawler)
            if downloads is None:
                downloads = _shared[crawler] = _Downloads(crawler)
            _users[crawler] = _users.get(crawler, 0) + 1
        self.downloads = downloads
        self._closed = False

    @classmethod
    def from_crawler(cls, crawler: Crawler) -> "DownloadHandler":
        return cls(crawler)

    def request_options(self, request: Request) -> Tuple[str, Dict[str, OptionValue], float]:
        """The engine, the checked options and the time-out of `request`."""
        return self.downloads.request_options(request)

    async def download_request(self, request: Request) -> Response:
        return await self.downloads.download(request)

    async def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        with _shared_lock:
            _users[self.crawler] -= 1
            last = _users[self.crawler] == 0
            if last:
                del _shared[self.crawler], _users[self.crawler]
        if last:
            await self.downloads.close()


def _pid(value: Any) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        raise ValueError("TARV_SERVERS must map an engine to a positive pid, not %r" % (value,))
    return value


def _args(value: Any) -> Iterable[str]:
    if value is None:
        return []
    if isinstance(value, str) or not all(isinstance(arg, str) for arg in value):
        raise TypeError("TARV_SERVER_ARGS must map an engine to a list of strings, not %r" % (value,))
    return list(value)
