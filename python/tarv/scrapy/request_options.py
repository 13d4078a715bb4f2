"""What a Scrapy request becomes for browser-server: its engine, its
checked options and its time-out; NotSupported for what the engines cannot
send."""
from __future__ import annotations

from typing import Any, Dict, Mapping, Tuple

from scrapy import Request
from scrapy.crawler import Crawler
from scrapy.exceptions import NotSupported

from ..options import OPTIONS, OptionValue, check_options, choices, keep_for, takes
from ..server import PAGE_ENGINES

# Options that come from the Request itself, never from meta["tarv"].
FROM_REQUEST = ("method", "post", "headers", "redirect")
# Request headers left to the engine: it negotiates and removes the content encoding itself.
DROPPED_REQUEST_HEADERS = frozenset({b"accept-encoding", b"content-length", b"transfer-encoding", b"connection"})
REDIRECT_STATUSES = frozenset({301, 302, 303, 307, 308})
# The time-out of a request when neither the setting nor meta gives a positive one.
DEFAULT_TIMEOUT = 180.0


class RequestOptions:
    """The crawl's settings that shape each request's options (TARV_ENGINE,
    DOWNLOAD_TIMEOUT, REDIRECT_ENABLED); calling it reads one request."""

    def __init__(self, crawler: Crawler) -> None:
        settings = crawler.settings
        self.crawler = crawler
        self.default_engine = str(settings.get("TARV_ENGINE", "fetch"))
        if self.default_engine not in PAGE_ENGINES:
            raise ValueError("TARV_ENGINE must be one of %s, not %r"
                             % (", ".join(PAGE_ENGINES), self.default_engine))
        self.default_timeout = settings.getfloat("DOWNLOAD_TIMEOUT")
        self.redirect_enabled = settings.getbool("REDIRECT_ENABLED")

    def __call__(self, request: Request) -> Tuple[str, Dict[str, OptionValue], float]:
        """The engine, the checked options and the time-out of `request`;
        NotSupported for a request the engines cannot honour."""
        given = request.meta.get("tarv") or {}
        if not isinstance(given, Mapping):
            raise TypeError("meta['tarv'] must be a dict, not %s" % type(given).__name__)
        engine = given.get("engine", self.default_engine)
        if engine not in PAGE_ENGINES:
            raise ValueError("meta['tarv']['engine'] must be one of %s, not %r" % (", ".join(PAGE_ENGINES), engine))
        for name in given:
            if name != "engine" and name not in OPTIONS:
                raise TypeError("meta['tarv'] has an unknown key %r" % (name,))
            if name in FROM_REQUEST:
                raise TypeError("meta['tarv'] must not set %r: it comes from the request" % (name,))
        if request.meta.get("proxy"):
            raise NotSupported("%s: browser-server uses no proxy (meta['proxy'] is %r)"
                               % (request.url, request.meta["proxy"]))
        method = request.method.upper()
        methods = choices(engine, "method")
        if method not in methods:
            raise NotSupported("%s: the %s engine does not send %s requests (only %s)"
                               % (request.url, engine, method, ", ".join(methods)))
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
        if takes(engine, "redirect") and not self._follows_redirects(request):
            options["redirect"] = False
        timeout = request.meta.get("download_timeout", self.default_timeout)
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
            timeout = DEFAULT_TIMEOUT
        options.setdefault("keep", keep_for(float(timeout)))
        if engine == "render":
            options.setdefault("snapshot", False)
        return engine, check_options(options, "meta['tarv']", engine), float(timeout)

    def _follows_redirects(self, request: Request) -> bool:
        """Whether Scrapy's RedirectMiddleware would follow a redirect of this request."""
        if not self.redirect_enabled or request.meta.get("dont_redirect") or request.meta.get("handle_httpstatus_all"):
            return False
        allowed = set(request.meta.get("handle_httpstatus_list", ()))
        allowed.update(getattr(self.crawler.spider, "handle_httpstatus_list", ()) or ())
        return not (allowed & REDIRECT_STATUSES)
