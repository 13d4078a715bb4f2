"""The links of a page, as absolute http(s) URLs without fragments."""
from __future__ import annotations

from html.parser import HTMLParser
from typing import List, Optional, Tuple
from urllib.parse import urljoin, urlsplit, urlunsplit


def normalize(url: str) -> Optional[str]:
    """`url` as the crawl keys it (lower-case scheme and host, default port
    dropped, no fragment, path at least "/"); None for anything not http(s)."""
    try:
        parts = urlsplit(url.strip())
        port = parts.port
    except ValueError:
        return None
    scheme = parts.scheme.lower()
    if scheme not in ("http", "https") or not parts.hostname:
        return None
    host = parts.hostname.lower()
    if ":" in host:
        host = "[%s]" % host
    if port is not None and port != (80 if scheme == "http" else 443):
        host = "%s:%d" % (host, port)
    if parts.username is not None:
        credentials = parts.username + (":" + parts.password if parts.password is not None else "")
        host = credentials + "@" + host
    return urlunsplit((scheme, host, parts.path or "/", parts.query, ""))


def origin(url: str) -> str:
    """scheme://host[:port] of a normalized URL."""
    parts = urlsplit(url)
    return "%s://%s" % (parts.scheme, parts.netloc.rpartition("@")[2])


def host_of(url: str) -> str:
    return urlsplit(url).netloc.rpartition("@")[2]


class _Anchors(HTMLParser):
    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.base: Optional[str] = None
        self.hrefs: List[str] = []

    def handle_starttag(self, tag: str, attrs: List[Tuple[str, Optional[str]]]) -> None:
        if tag in ("a", "area", "base"):
            href = next((value for name, value in attrs if name == "href" and value), None)
            if href is None:
                return
            if tag == "base":
                if self.base is None:
                    self.base = href
            else:
                self.hrefs.append(href)


def extract(page_url: str, html: str, same_host: bool) -> List[str]:
    """The distinct links of `html` (a page at `page_url`), in document order,
    normalized; only those on the page's host when `same_host`."""
    parser = _Anchors()
    try:
        parser.feed(html)
        parser.close()
    except (AssertionError, ValueError):  # malformed markup: the links found so far
        pass
    base = urljoin(page_url, parser.base) if parser.base else page_url
    here = host_of(page_url)
    found: List[str] = []
    seen = set()
    for href in parser.hrefs:
        url = normalize(urljoin(base, href.strip()))
        if url is None or url in seen or (same_host and host_of(url) != here):
            continue
        seen.add(url)
        found.append(url)
    return found
