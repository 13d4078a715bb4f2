"""The errors of the package. The first five are the classes the native
modules raise themselves (created once per process by whichever module
loads first); each is a RuntimeError, as the modules' errors always were.
The last two are the distributed crawl's (tarv.crawl). The Scrapy handler's
own are in tarv.scrapy: they derive from Scrapy's classes."""
from __future__ import annotations

from typing import TYPE_CHECKING

from . import _native

if TYPE_CHECKING:

    class BridgeError(RuntimeError):
        """A failure of the browser bridge."""

    class Timeout(BridgeError, TimeoutError):
        """No answer in time (str: "TIMEOUT")."""

    class ServerGone(BridgeError, ConnectionError):
        """The browser server is not there, or went away while the answer was awaited."""

    class DeadResult(BridgeError, ConnectionError):
        """The server refused the request ("Server sent dead result.")."""

        url: str
        reason: str

    class Refused(BridgeError):
        """The request could not be handed to the server; the text says why."""

else:
    BridgeError = _native.registry.BridgeError
    Timeout = _native.registry.Timeout
    ServerGone = _native.registry.ServerGone
    DeadResult = _native.registry.DeadResult
    Refused = _native.registry.Refused


class ServerError(BridgeError):
    """browser-server could not be found, or did not start; the text is the
    server's own. `pid` is the process that was started and ended again (0
    when none was)."""

    def __init__(self, text: str, pid: int = 0) -> None:
        super().__init__(text)
        self.pid = pid


ServerError.__module__ = "tarv"


class CrawlError(Exception):
    """A crawl (tarv.crawl) cannot go on as asked; the text says why, in one line."""


class Unreachable(CrawlError):
    """The crawl's broker or state store did not answer; the text names it."""


__all__ = ["BridgeError", "Timeout", "ServerGone", "DeadResult", "Refused", "ServerError", "CrawlError",
           "Unreachable"]
