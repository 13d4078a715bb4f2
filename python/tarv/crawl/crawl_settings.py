"""A crawl's settings: given to `start`, kept in the state, read by every worker."""
from __future__ import annotations

import dataclasses
import json
import re
from dataclasses import dataclass
from typing import Any, Dict, Iterable, Tuple
from urllib.parse import urlsplit

from ..errors import CrawlError

NAME = re.compile(r"[A-Za-z0-9_.-]{1,64}\Z")


@dataclass(frozen=True)
class Settings:
    """What a crawl does, the same on every node."""

    engine: str = "fetch"
    # Pages admitted at most (0: no limit), links followed at most this deep from the start (-1: no limit).
    max_pages: int = 0
    max_depth: int = -1
    same_host: bool = False
    # Politeness, shared by all nodes.
    robots: bool = True
    host_delay: float = 0.0
    host_concurrency: int = 8
    # A page's own limit (the engine's `keep`), in seconds.
    timeout: float = 30.0
    # Attempts after the first for a page worth retrying, and the first back-off (doubled each time).
    retries: int = 3
    retry_delay: float = 1.0
    retry_delay_max: float = 300.0
    # A render crawl also archives a PNG of each page.
    snapshot: bool = False

    def to_json(self) -> str:
        return json.dumps(dataclasses.asdict(self), sort_keys=True)

    @classmethod
    def from_json(cls, text: str) -> "Settings":
        data = json.loads(text)
        known = {field.name for field in dataclasses.fields(cls)}
        return cls(**{key: value for key, value in data.items() if key in known})


def _bool(key: str, text: str) -> bool:
    lowered = text.strip().lower()
    if lowered in ("1", "true", "yes", "on"):
        return True
    if lowered in ("0", "false", "no", "off"):
        return False
    raise CrawlError("option %s must be true or false, not %r" % (key, text))


def _number(key: str, text: str, kind: type, low: float) -> Any:
    try:
        value = kind(text)
    except ValueError:
        raise CrawlError("option %s must be a %s, not %r" % (key, "number" if kind is float else "whole number",
                                                             text)) from None
    if value < low or value != value:
        raise CrawlError("option %s must be at least %s, not %r" % (key, low, text))
    return value


# key -> (type, lowest value)
_OPTIONS: Dict[str, Tuple[type, float]] = {
    "robots": (bool, 0), "host_delay": (float, 0), "host_concurrency": (int, 1), "timeout": (float, 0.001),
    "retries": (int, 0), "retry_delay": (float, 0), "retry_delay_max": (float, 0), "max_depth": (int, -1),
    "snapshot": (bool, 0),
}


def parse_options(pairs: Iterable[str]) -> Dict[str, Any]:
    """`KEY=VALUE` texts as settings; CrawlError naming an unknown key or a bad value."""
    chosen: Dict[str, Any] = {}
    for pair in pairs:
        key, equals, text = pair.partition("=")
        key = key.strip().replace("-", "_")
        if not equals:
            raise CrawlError("an option is KEY=VALUE, not %r" % pair)
        if key not in _OPTIONS:
            raise CrawlError("unknown option %r (known: %s)" % (key, ", ".join(sorted(_OPTIONS))))
        kind, low = _OPTIONS[key]
        chosen[key] = _bool(key, text) if kind is bool else _number(key, text, kind, low)
    return chosen


def check_start_url(url: str) -> str:
    """The start URL, or CrawlError when it is not an http(s) URL with a host."""
    try:
        parts = urlsplit(url)
    except ValueError as error:
        raise CrawlError("start URL %r is not a URL: %s" % (url, error)) from None
    if parts.scheme.lower() not in ("http", "https") or not parts.hostname:
        raise CrawlError("start URL must be http:// or https:// with a host, not %r" % url)
    return url


def check_name(name: str) -> str:
    if not NAME.match(name):
        raise CrawlError("crawl name must be 1 to 64 letters, digits, '_', '.' or '-', not %r" % name)
    return name
