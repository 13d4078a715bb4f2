"""A Scrapy download handler that gets pages through browser-server: fetched
by the fetch engine or rendered in headless Chromium by the render engine.

    # settings.py
    DOWNLOAD_HANDLERS = {"http": "tarv.scrapy.DownloadHandler", "https": "tarv.scrapy.DownloadHandler"}
    TARV_ENGINE = "fetch"           # engine of requests whose meta names none
    TARV_SERVERS = {}               # engine -> pid of a server started elsewhere
    TARV_SERVER_ARGS = {"render": ["--render-pages", "4"]}

    # in a spider
    yield scrapy.Request(url, meta={"tarv": {"engine": "render", "snapshot": True}})

Each request runs whole (Push, then Pop) on one thread of the handler's own
pool, sized to CONCURRENT_REQUESTS; the reactor only waits for the outcome,
never longer than the request's download_timeout. Servers the handler starts
are restarted when they die and stopped when the crawl ends.

This module imports Scrapy: `import tarv` does not import it.
"""
from __future__ import annotations

import asyncio
import logging
import queue
import threading
import time
import weakref
from typing import Any, Awaitable, Callable, Dict, Generic, Iterable, List, Mapping, Optional, Tuple, TypeVar, Union

from scrapy import Request
from scrapy.core.downloader.handlers.base import BaseDownloadHandler
from scrapy.crawler import Crawler
from scrapy.exceptions import DownloadFailedError, DownloadTimeoutError, NotSupported
from scrapy.http import Headers, Response, TextResponse
from scrapy.responsetypes import responsetypes
from scrapy.utils.asyncio import is_asyncio_available
from twisted.internet.defer import Deferred
from twisted.internet.error import ConnectError
from twisted.internet.error import TimeoutError as TwistedTimeoutError

from . import _native
from .api import request as push_pop
from .errors import DeadResult, Refused, ServerGone, Timeout
from .options import OPTIONS, OptionValue, check_options, keep_for
from .page import Page
from .server import STOP_LIMIT, Server, serving

log = logging.getLogger("tarv.scrapy")
T = TypeVar("T")

ENGINES = ("fetch", "render")
# The methods each engine sends.
METHODS = {"fetch": ("GET", "POST", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS"), "render": ("GET", "POST")}
# Dead-result reasons a second try cannot mend: the request fails without retry.
NOT_RETRIED = frozenset({"too-large", "scheme", "bad-option"})
# Options that come from the Request itself, never from meta["tarv"].
FROM_REQUEST = ("method", "post", "headers", "redirect")
# Request headers left to the engine: it negotiates and removes the content encoding itself.
DROPPED_REQUEST_HEADERS = frozenset({b"accept-encoding", b"content-length", b"transfer-encoding", b"connection"})
# Response headers that no longer describe the body, which comes decoded.
DROPPED_RESPONSE_HEADERS = frozenset({"content-encoding", "content-length", "transfer-encoding"})
REDIRECT_STATUSES = frozenset({301, 302, 303, 307, 308})
# The time-out of a request when neither the setting nor meta gives a positive one.
DEFAULT_TIMEOUT = 180.0
# How long a request may wait for its server to (re)start before its own time-out begins.
START_ALLOWANCE = 120.0
# How often the servers of requests in flight are looked at.
WATCH_INTERVAL = 0.25
# How long close() waits for the pool's threads once the servers are stopped.
DRAIN_LIMIT = STOP_LIMIT


class DownloadTimeout(DownloadTimeoutError, TwistedTimeoutError):
    """No answer within the request's download_timeout. Both Scrapy's
    DownloadTimeoutError and Twisted's TimeoutError: RetryMiddleware retries it."""

    def __init__(self, message: str) -> None:
        Exception.__init__(self, message)
        self.osError = None

    def __str__(self) -> str:
        return str(self.args[0])


class DownloadFailed(DownloadFailedError, ConnectError):
    """The server refused the request for a reason a retry may mend (`reason`
    is the dead result's reason word), or the server went away ("gone").
    Both Scrapy's DownloadFailedError and Twisted's ConnectError:
    RetryMiddleware retries it as a connection error."""

    def __init__(self, url: str, reason: str, message: str) -> None:
        Exception.__init__(self, message)
        self.osError = None
        self.url = url
        self.reason = reason

    def __str__(self) -> str:
        return str(self.args[0])


class DownloadRejected(Exception):
    """The server refused the request for a reason a retry cannot mend
    (too-large, scheme, bad-option): not retried."""

    def __init__(self, url: str, reason: str, message: str) -> None:
        super().__init__(message)
        self.url = url
        self.reason = reason


def failure_for(error: BaseException, url: str, timeout: float) -> BaseException:
    """The exception Scrapy gets for what a request raised on its thread."""
    if isinstance(error, DeadResult):
        reason = error.reason or "engine"
        if reason == "timeout":
            return DownloadTimeout("Getting %s took longer than %s seconds (the engine's time-out)." % (url, timeout))
        if reason in NOT_RETRIED:
            return DownloadRejected(url, reason, "browser-server refused %s: %s" % (url, reason))
        return DownloadFailed(url, reason, "browser-server refused %s: %s" % (url, reason))
    if isinstance(error, ServerGone):
        return DownloadFailed(url, "gone", "browser-server went away while getting %s: %s" % (url, error))
    if isinstance(error, Timeout):
        return DownloadTimeout("Getting %s took longer than %s seconds." % (url, timeout))
    if isinstance(error, Refused):
        return DownloadFailed(url, "push", "the request for %s could not be handed to browser-server: %s"
                              % (url, error))
    return error


def response_for(page: Page, engine: str) -> Response:
    """A Scrapy response of the class Scrapy itself would choose."""
    headers = Headers()
    for name, value in page.headers:
        if name.lower() not in DROPPED_RESPONSE_HEADERS:
            # The values came decoded as ISO-8859-1: the bytes as sent.
            headers.appendlist(name.encode("latin-1", "replace"), [value.encode("latin-1", "replace")])
    url = page.url
    cls = responsetypes.from_args(headers=headers, url=url, body=page.body)
    protocol = page.status_line.split(" ", 1)[0] if page.status_line.startswith("HTTP/") else None
    common: Dict[str, Any] = dict(url=url, status=page.status or 200, headers=headers, body=page.body,
                                  flags=["tarv", engine], protocol=protocol)
    if page.rendered and issubclass(cls, TextResponse):
        # A rendered page is its document serialised as UTF-8, whatever the site declared.
        return cls(encoding="utf-8", **common)
    return cls(**common)


# ---------------------------------------------------------------------------
# Waiting from the reactor's thread, for an asyncio loop or a Twisted reactor.

class _Outcome(Generic[T]):
    """What a coroutine awaits: settled once, from the loop's thread, with a
    value or an exception."""

    def settle(self, value: Union[T, BaseException]) -> None:
        raise NotImplementedError

    @property
    def done(self) -> bool:
        raise NotImplementedError

    def wait(self) -> Awaitable[T]:
        raise NotImplementedError


class _Loop:
    def call_from_thread(self, fn: Callable[..., None], *args: Any) -> None:
        raise NotImplementedError

    def call_later(self, delay: float, fn: Callable[[], None]) -> Callable[[], None]:
        """Calls fn after `delay` seconds; returns what cancels it."""
        raise NotImplementedError

    def outcome(self) -> "_Outcome[Any]":
        raise NotImplementedError


class _FutureOutcome(_Outcome[T]):
    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._future: "asyncio.Future[T]" = loop.create_future()

    def settle(self, value: Union[T, BaseException]) -> None:
        if self._future.done():
            return
        if isinstance(value, BaseException):
            self._future.set_exception(value)
        else:
            self._future.set_result(value)

    @property
    def done(self) -> bool:
        return self._future.done()

    def wait(self) -> Awaitable[T]:
        return self._future


class _AsyncioLoop(_Loop):
    def __init__(self) -> None:
        self._loop = asyncio.get_running_loop()

    def call_from_thread(self, fn: Callable[..., None], *args: Any) -> None:
        try:
            self._loop.call_soon_threadsafe(fn, *args)
        except RuntimeError:  # the loop is closed: nobody waits any more
            pass

    def call_later(self, delay: float, fn: Callable[[], None]) -> Callable[[], None]:
        return self._loop.call_later(delay, fn).cancel

    def outcome(self) -> "_Outcome[Any]":
        return _FutureOutcome(self._loop)


class _DeferredOutcome(_Outcome[T]):
    def __init__(self) -> None:
        self._deferred: "Deferred[T]" = Deferred()

    def settle(self, value: Union[T, BaseException]) -> None:
        if self._deferred.called:
            return
        if isinstance(value, BaseException):
            self._deferred.errback(value)
        else:
            self._deferred.callback(value)

    @property
    def done(self) -> bool:
        return bool(self._deferred.called)

    def wait(self) -> Awaitable[T]:
        return self._deferred


class _TwistedLoop(_Loop):
    def __init__(self) -> None:
        from twisted.internet import reactor
        self._reactor: Any = reactor

    def call_from_thread(self, fn: Callable[..., None], *args: Any) -> None:
        self._reactor.callFromThread(fn, *args)

    def call_later(self, delay: float, fn: Callable[[], None]) -> Callable[[], None]:
        call = self._reactor.callLater(delay, fn)

        def cancel() -> None:
            if call.active():
                call.cancel()
        return cancel

    def outcome(self) -> "_Outcome[Any]":
        return _DeferredOutcome()


# ---------------------------------------------------------------------------

class _Pool:
    """Threads of the handler's own, started as needed up to `size`; a job
    runs whole on one of them. Daemon threads: one stuck in a request cannot
    hold up the end of the process."""

    def __init__(self, size: int) -> None:
        self.size = size
        self._jobs: "queue.SimpleQueue[Optional[Callable[[], None]]]" = queue.SimpleQueue()
        self._threads: List[threading.Thread] = []
        self._outstanding = 0
        self._lock = threading.Lock()

    def submit(self, job: Callable[[], None]) -> None:
        with self._lock:
            self._outstanding += 1
            if self._outstanding > len(self._threads) and len(self._threads) < self.size:
                thread = threading.Thread(target=self._work, name="tarv-scrapy-%d" % (len(self._threads) + 1),
                                          daemon=True)
                self._threads.append(thread)
                thread.start()
        self._jobs.put(job)

    def _work(self) -> None:
        while True:
            job = self._jobs.get()
            if job is None:
                return
            try:
                job()
            except BaseException:  # a job reports its own outcome; this is a fault of the handler
                log.exception("a request's thread failed")
            finally:
                with self._lock:
                    self._outstanding -= 1

    def close(self, limit: float) -> List[str]:
        """Ends the threads once their jobs are done, waiting at most `limit`
        seconds; returns the names of those still running."""
        with self._lock:
            threads = list(self._threads)
        for _ in threads:
            self._jobs.put(None)
        deadline = time.monotonic() + limit
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        return [thread.name for thread in threads if thread.is_alive()]


class _EngineServer:
    """The server of one engine: attached (started elsewhere) or the
    handler's own, started on first need and started again when it died."""

    def __init__(self, engine: str, pid: Optional[int], args: Iterable[str]) -> None:
        self.engine = engine
        self.args = list(args)
        self.attached = pid is not None
        self._server: Optional[Server] = Server.attach(pid, engine) if pid is not None else None
        self._lock = threading.Lock()
        self._closed = False

    def ready(self) -> Server:
        """The server to send a request to (called on a pool thread: may start one)."""
        with self._lock:
            if self._closed:
                raise ServerGone("the download handler is closed")
            server = self._server
            if server is not None and server.alive:
                return server
            if self.attached:
                assert server is not None
                raise ServerGone("Server stop serve request. (no browser-server serves as %d)" % server.pid)
            if server is not None:
                log.warning("browser-server %d (%s) is gone: starting another", server.pid, self.engine)
                server.stop()  # reaps it and removes what it left in /dev/shm
            server = self._server = Server(self.engine, args=self.args)
            if self._closed:  # closed while it started: close() did not wait for it
                self._server = None
                server.stop()
                raise ServerGone("the download handler is closed")
            return server

    def close(self) -> None:
        """Stops the server if the handler started it. A server still
        starting after the stop limit is stopped by the thread starting it."""
        self._closed = True
        if not self._lock.acquire(timeout=STOP_LIMIT):
            return
        try:
            server, self._server = self._server, None
        finally:
            self._lock.release()
        if server is not None:
            server.stop()


class _Pending:
    """One request in flight."""

    def __init__(self, request: Request, engine: str, options: Dict[str, OptionValue], timeout: float,
                 outcome: "_Outcome[Response]") -> None:
        self.request = request
        self.engine = engine
        self.options = options
        self.timeout = timeout
        self.outcome = outcome
        self.pid = 0  # the server it went to, once known (set on its thread)
        self.cancels: List[Callable[[], None]] = []

    def finish(self, value: Union[Response, BaseException]) -> None:
        for cancel in self.cancels:
            cancel()
        self.cancels.clear()
        self.outcome.settle(value)


class _Downloads:
    """What the handlers of one crawl share (Scrapy makes one handler per
    scheme): the pool, the servers, the requests in flight."""

    def __init__(self, crawler: Crawler) -> None:
        self.crawler = crawler
        settings = crawler.settings
        self.default_engine = str(settings.get("TARV_ENGINE", "fetch"))
        if self.default_engine not in ENGINES:
            raise ValueError("TARV_ENGINE must be one of %s, not %r" % (", ".join(ENGINES), self.default_engine))
        given_servers: Dict[str, Any] = settings.getdict("TARV_SERVERS")
        given_args: Dict[str, Any] = settings.getdict("TARV_SERVER_ARGS")
        for name in list(given_servers) + list(given_args):
            if name not in ENGINES:
                raise ValueError("TARV_SERVERS and TARV_SERVER_ARGS name engines (%s), not %r"
                                 % (", ".join(ENGINES), name))
        self.concurrency = max(1, settings.getint("CONCURRENT_REQUESTS"))
        self.default_timeout = settings.getfloat("DOWNLOAD_TIMEOUT")
        self.redirect_enabled = settings.getbool("REDIRECT_ENABLED")
        self.maxsize = settings.getint("DOWNLOAD_MAXSIZE")
        self.warnsize = settings.getint("DOWNLOAD_WARNSIZE")
        self._servers = {engine: _EngineServer(engine, _pid(given_servers.get(engine)), _args(given_args.get(engine)))
                         for engine in ENGINES}
        for module in (_native.fetch_bridge, _native.render_bridge):
            if 0 <= module.Bound() < self.concurrency:
                module.RaiseBound(self.concurrency)
        self._pool = _Pool(self.concurrency)
        self._loop: Optional[_Loop] = None
        self._pending: Dict[int, _Pending] = {}
        self._watching = False
        self._closed = False
        # The default engine's server starts now, beside Scrapy's own start.
        self._pool.submit(self._warm_up)

    def _warm_up(self) -> None:
        server = self._servers[self.default_engine]
        try:
            server.ready()
        except Exception as error:  # the requests report it again, one by one
            log.error("no browser-server --engine %s to send requests to: %s", self.default_engine, error)

    # -- requests ----------------------------------------------------------

    def request_options(self, request: Request) -> Tuple[str, Dict[str, OptionValue], float]:
        """The engine, the checked options and the time-out of `request`;
        NotSupported for a request the engines cannot honour."""
        given = request.meta.get("tarv") or {}
        if not isinstance(given, Mapping):
            raise TypeError("meta['tarv'] must be a dict, not %s" % type(given).__name__)
        engine = given.get("engine", self.default_engine)
        if engine not in ENGINES:
            raise ValueError("meta['tarv']['engine'] must be one of %s, not %r" % (", ".join(ENGINES), engine))
        for name in given:
            if name != "engine" and name not in OPTIONS:
                raise TypeError("meta['tarv'] has an unknown key %r" % (name,))
            if name in FROM_REQUEST:
                raise TypeError("meta['tarv'] must not set %r: it comes from the request" % (name,))
        if request.meta.get("proxy"):
            raise NotSupported("%s: browser-server uses no proxy (meta['proxy'] is %r)"
                               % (request.url, request.meta["proxy"]))
        method = request.method.upper()
        if method not in METHODS[engine]:
            raise NotSupported("%s: the %s engine does not send %s requests (only %s)"
                               % (request.url, engine, method, ", ".join(METHODS[engine])))
        options: Dict[str, Any] = {name: value for name, value in given.items() if name != "engine"}
        options["method"] = method
        if request.body:
            if method in ("GET", "HEAD"):
                raise NotSupported("%s: the %s engine does not send a body with %s" % (request.url, engine, method))
            options["post"] = request.body
        headers = [(name.decode("latin-1"), value.decode("latin-1"))
                   for name, values in request.headers.items()
                   if name.lower() not in DROPPED_REQUEST_HEADERS
                   for value in values]
        if headers:
            options["headers"] = headers
        if engine == "fetch" and not self._follows_redirects(request):
            options["redirect"] = False
        timeout = request.meta.get("download_timeout", self.default_timeout)
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
            timeout = DEFAULT_TIMEOUT
        options.setdefault("keep", keep_for(float(timeout)))
        if engine == "render":
            options.setdefault("snapshot", False)
        return engine, check_options(options, "meta['tarv']"), float(timeout)

    def _follows_redirects(self, request: Request) -> bool:
        """Whether Scrapy's RedirectMiddleware would follow a redirect of this request."""
        if not self.redirect_enabled or request.meta.get("dont_redirect") or request.meta.get("handle_httpstatus_all"):
            return False
        allowed = set(request.meta.get("handle_httpstatus_list", ()))
        allowed.update(getattr(self.crawler.spider, "handle_httpstatus_list", ()) or ())
        return not (allowed & REDIRECT_STATUSES)

    async def download(self, request: Request) -> Response:
        if self._closed:
            raise RuntimeError("the download handler is closed")
        engine, options, timeout = self.request_options(request)
        loop = self._loop_of_crawl()
        pending = _Pending(request, engine, options, timeout, loop.outcome())
        key = id(pending)
        self._pending[key] = pending
        # Until its server is ready the request may wait for a start; then its own time-out holds.
        pending.cancels.append(loop.call_later(timeout + START_ALLOWANCE, lambda: self._time_out(pending)))
        self._watch()
        try:
            self._pool.submit(lambda: self._run(pending, loop))
            response = await pending.outcome.wait()
        finally:
            for cancel in pending.cancels:
                cancel()
            self._pending.pop(key, None)
        return response

    def _loop_of_crawl(self) -> _Loop:
        if self._loop is None:
            self._loop = _AsyncioLoop() if is_asyncio_available() else _TwistedLoop()
        return self._loop

    def _run(self, pending: _Pending, loop: _Loop) -> None:
        """One request on a pool thread: its Push and Pop, then its outcome to the loop."""
        if pending.outcome.done:  # timed out or cancelled while it waited for a thread
            return
        url = pending.request.url
        value: Union[Response, BaseException]
        try:
            server = self._servers[pending.engine].ready()
            pending.pid = server.pid
            loop.call_from_thread(self._arm, pending, loop)
            kind = "render" if pending.engine == "render" else "fetch"
            page = push_pop(kind, url, server.pid, server.engine, pending.options)
            self._check_size(pending.request, page)
            value = response_for(page, pending.engine)
            loop.call_from_thread(self._deliver, pending, value, page)
            return
        except Exception as error:
            value = failure_for(error, url, pending.timeout)
        loop.call_from_thread(self._deliver, pending, value, None)

    def _check_size(self, request: Request, page: Page) -> None:
        """DownloadRejected for a body above download_maxsize (meta or
        setting; 0: no limit), a warning above download_warnsize."""
        maxsize = request.meta.get("download_maxsize", self.maxsize)
        warnsize = request.meta.get("download_warnsize", self.warnsize)
        size = len(page.body)
        if maxsize and size > maxsize:
            raise DownloadRejected(request.url, "too-large", "%s: the body (%d bytes) is larger than download_maxsize"
                                   " (%d bytes)" % (request.url, size, maxsize))
        if warnsize and size > warnsize:
            log.warning("%s: the body (%d bytes) is larger than download_warnsize (%d bytes)",
                        request.url, size, warnsize)

    def _arm(self, pending: _Pending, loop: _Loop) -> None:
        if not pending.outcome.done:
            pending.cancels.append(loop.call_later(pending.timeout, lambda: self._time_out(pending)))

    def _time_out(self, pending: _Pending) -> None:
        pending.finish(DownloadTimeout("Getting %s took longer than %s seconds."
                                       % (pending.request.url, pending.timeout)))

    def _deliver(self, pending: _Pending, value: Union[Response, BaseException], page: Optional[Page]) -> None:
        if pending.outcome.done:
            return
        meta = pending.request.meta
        if page is not None:
            if page.snapshot:
                meta["tarv_snapshot"] = page.snapshot
            if page.redirects:
                meta["redirect_urls"] = [*meta.get("redirect_urls", ()), *(url for url, _ in page.redirects)]
                meta["redirect_reasons"] = [*meta.get("redirect_reasons", ()), *(status for _, status in page.redirects)]
                meta["redirect_times"] = meta.get("redirect_times", 0) + len(page.redirects)
        pending.finish(value)

    def _watch(self) -> None:
        """While requests are in flight, fails at once those whose server went away."""
        if self._watching or self._loop is None:
            return
        self._watching = True
        self._loop.call_later(WATCH_INTERVAL, self._look)

    def _look(self) -> None:
        self._watching = False
        gone: Dict[int, bool] = {}
        for pending in list(self._pending.values()):
            pid = pending.pid
            if pid and not pending.outcome.done:
                if pid not in gone:
                    gone[pid] = not serving(pid)
                if gone[pid]:
                    pending.finish(DownloadFailed(pending.request.url, "gone",
                                                  "browser-server %d went away while getting %s"
                                                  % (pid, pending.request.url)))
        if self._pending and not self._closed:
            self._watch()

    # -- the end -----------------------------------------------------------

    async def close(self) -> None:
        """Stops the servers the handler started, then its threads (at most
        the servers' stop limit and the drain limit)."""
        if self._closed:
            return
        self._closed = True
        for pending in list(self._pending.values()):
            pending.finish(DownloadFailed(pending.request.url, "closed", "the download handler closed"))
        loop = self._loop_of_crawl()
        done = loop.outcome()
        closer = threading.Thread(target=self._shut_down, args=(loop, done), name="tarv-scrapy-close", daemon=True)
        closer.start()
        await done.wait()
        closer.join(1.0)  # it has only to return by now

    def _shut_down(self, loop: _Loop, done: "_Outcome[None]") -> None:
        try:
            stoppers = [threading.Thread(target=server.close, name="tarv-scrapy-stop-%s" % server.engine)
                        for server in self._servers.values()]
            for stopper in stoppers:
                stopper.start()
            for stopper in stoppers:
                stopper.join()
            left = self._pool.close(DRAIN_LIMIT)
            if left:
                log.warning("threads still in a request after %.0f s: %s", DRAIN_LIMIT, " ".join(left))
        finally:
            loop.call_from_thread(done.settle, None)


_shared: "weakref.WeakKeyDictionary[Crawler, _Downloads]" = weakref.WeakKeyDictionary()
_users: "weakref.WeakKeyDictionary[Crawler, int]" = weakref.WeakKeyDictionary()
_shared_lock = threading.Lock()


class DownloadHandler(BaseDownloadHandler):
    """Scrapy's download handler for http and https through browser-server.
    The handlers of one crawl share one pool and one server per engine; the
    last one closed stops them."""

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


def _args(value: Any) -> List[str]:
    if value is None:
        return []
    if isinstance(value, str) or not all(isinstance(arg, str) for arg in value):
        raise TypeError("TARV_SERVER_ARGS must map an engine to a list of strings, not %r" % (value,))
    return list(value)


__all__ = ["DownloadHandler", "DownloadFailed", "DownloadRejected", "DownloadTimeout", "failure_for",
           "response_for"]
