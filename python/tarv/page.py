"""A page as the browser server returned it."""
from __future__ import annotations

import codecs
import re
from dataclasses import dataclass, field
from functools import cached_property
from typing import Any, Optional, Tuple

_CHARSET = re.compile(rb"""charset\s*=\s*["']?\s*([A-Za-z0-9_.:-]+)""", re.I)
_META = re.compile(rb"<meta\b[^>]*>", re.I)
# The part of a document where its own charset declaration is looked for.
PRESCAN_BYTES = 1024


def _codec(label: Optional[bytes]) -> Optional[str]:
    if not label:
        return None
    try:
        return codecs.lookup(label.decode("ascii")).name
    except (LookupError, UnicodeDecodeError):
        return None


def charset_of_content_type(value: str) -> Optional[str]:
    """The codec named by a Content-Type value's charset parameter, if Python knows it."""
    found = _CHARSET.search(value.encode("latin-1", "replace"))
    return _codec(found.group(1)) if found else None


def charset_of_document(body: bytes) -> Optional[str]:
    """The codec a document declares in a <meta charset> or <meta http-equiv
    content="...; charset=..."> among its first bytes."""
    for meta in _META.finditer(body[:PRESCAN_BYTES]):
        found = _CHARSET.search(meta.group(0))
        codec = _codec(found.group(1)) if found else None
        if codec:
            return codec
    return None


@dataclass(frozen=True)
class Page:
    """One page: the final URL, the response details and the content."""

    url: str
    status: int
    status_line: str
    headers: Tuple[Tuple[str, str], ...]
    last_modified: str
    body: bytes
    snapshot: bytes
    redirects: Tuple[Tuple[str, int], ...]
    elapsed: float
    engine: str
    complete: bool
    # How `text` decodes the body: a rendered page's source is its document
    # serialised as UTF-8, a fetched one the bytes the site sent.
    rendered: bool = field(default=False, repr=False)

    @classmethod
    def from_result(cls, result: Any, engine: str, rendered: bool) -> "Page":
        return cls(
            url=result.url,
            status=result.status,
            status_line=result.statusLine,
            headers=tuple((name, value) for name, value in result.headers),
            last_modified=result.lastModified,
            body=result.src.encode("utf-8", "surrogateescape"),
            snapshot=result.snapshot,
            redirects=tuple((url, status) for url, status in result.redirects),
            elapsed=result.elapsed,
            engine=result.engine or engine,
            complete=result.complete,
            rendered=rendered,
        )

    def header(self, name: str, default: Optional[str] = None) -> Optional[str]:
        """The value of the first header of that name (case-insensitive)."""
        wanted = name.lower()
        for key, value in self.headers:
            if key.lower() == wanted:
                return value
        return default

    @property
    def charset(self) -> str:
        """The codec `text` uses: UTF-8 for a rendered page; for a fetched one
        the Content-Type charset, else the document's own declaration, else UTF-8."""
        if self.rendered:
            return "utf-8"
        content_type = self.header("Content-Type")
        return (charset_of_content_type(content_type) if content_type else None) \
            or charset_of_document(self.body) or "utf-8"

    @cached_property
    def text(self) -> str:
        """The body decoded (bytes that do not decode become U+FFFD)."""
        return self.body.decode(self.charset, errors="replace")
