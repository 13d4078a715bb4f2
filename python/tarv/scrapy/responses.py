"""What a page becomes for Scrapy: the Response of the class Scrapy itself
would choose, what the request's meta learns (snapshot, redirects), and the
size limits of download_maxsize and download_warnsize."""
from __future__ import annotations

import logging
from typing import Any, Dict

from scrapy import Request
from scrapy.http import Headers, Response, TextResponse
from scrapy.responsetypes import responsetypes

from ..page import Page
from .failures import DownloadRejected

log = logging.getLogger("tarv.scrapy")

# Response headers that no longer describe the body, which comes decoded.
DROPPED_RESPONSE_HEADERS = frozenset({"content-encoding", "content-length", "transfer-encoding"})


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


def note_page(meta: Dict[str, Any], page: Page) -> None:
    """What the request's meta learns from its page: the snapshot
    ("tarv_snapshot") and the redirects the engine followed, as Scrapy's
    RedirectMiddleware notes its own."""
    if page.snapshot:
        meta["tarv_snapshot"] = page.snapshot
    if page.redirects:
        meta["redirect_urls"] = [*meta.get("redirect_urls", ()), *(url for url, _ in page.redirects)]
        meta["redirect_reasons"] = [*meta.get("redirect_reasons", ()), *(status for _, status in page.redirects)]
        meta["redirect_times"] = meta.get("redirect_times", 0) + len(page.redirects)


def check_size(request: Request, page: Page, maxsize: int, warnsize: int) -> None:
    """DownloadRejected for a body above download_maxsize (meta, else
    `maxsize`; 0: no limit), a warning above download_warnsize."""
    maxsize = request.meta.get("download_maxsize", maxsize)
    warnsize = request.meta.get("download_warnsize", warnsize)
    size = len(page.body)
    if maxsize and size > maxsize:
        raise DownloadRejected(request.url, "too-large", "%s: the body (%d bytes) is larger than download_maxsize"
                               " (%d bytes)" % (request.url, size, maxsize))
    if warnsize and size > warnsize:
        log.warning("%s: the body (%d bytes) is larger than download_warnsize (%d bytes)",
                    request.url, size, warnsize)
