"""The crawl's errors."""
from __future__ import annotations


class CrawlError(Exception):
    """A crawl cannot go on as asked; the text says why, in one line."""


class Unreachable(CrawlError):
    """The broker or the state store did not answer; the text names it."""
