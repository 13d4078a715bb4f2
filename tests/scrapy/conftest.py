"""Fixtures of the Scrapy suite: a local site that counts what it was asked,
and real crawls (a CrawlerProcess in a child process, crawl_child.py) through
tarv.scrapy.DownloadHandler."""
from __future__ import annotations

import gzip
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))  # what the suites share

from local_http import LocalServer, RoutingHandler  # noqa: E402
from process_table import processes, wait_until  # noqa: E402
# What a server left in /dev/shm, and whether its process runs (the suite's tests import them from here).
from tarv.server import named_objects as leftovers  # noqa: E402
from tarv.server import process_exists  # noqa: E402

CHROMIUM = next((path for path in ("/usr/lib/chromium/chromium", "/usr/bin/chromium") if os.path.exists(path)), None)
needs_chromium = pytest.mark.skipif(CHROMIUM is None, reason="Chromium is not installed")

REACTORS = {
    "asyncio": "twisted.internet.asyncioreactor.AsyncioSelectorReactor",
    "twisted": "twisted.internet.epollreactor.EPollReactor",
}
SCRIPT_TEXT = "Built by script"
SLOW_SECONDS = 5
# A crawl must end within this (liveness, not timing).
CRAWL_LIMIT = 240


def html(title: str, body: str = "") -> str:
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title></head>"
            "<body><h1>%s</h1>%s</body></html>" % (title, title, body))


class SiteHandler(RoutingHandler):
    content_type = "text/html; charset=utf-8"

    def route(self, body: bytes) -> None:
        path = self.path.split("?", 1)[0]
        self.server.hits[path] += 1  # type: ignore[attr-defined]
        if path.startswith("/page/"):
            self.send(html("Page %s" % path.rsplit("/", 1)[1], '<a href="/page/1">first</a>'))
        elif path.startswith("/slow-page/"):
            time.sleep(0.3)
            self.send(html("Slow page %s" % path.rsplit("/", 1)[1]))
        elif path == "/js":
            self.send(html("Scripted", '<div id="content"></div><script>'
                                       'document.getElementById("content").textContent = "%s";</script>'
                                       % SCRIPT_TEXT))
        elif path == "/missing":
            self.send(html("Not here"), status=404)
        elif path == "/unavailable":
            self.send(html("Try later"), status=503)
        elif path == "/old":
            self.send(html("Moved"), status=301, headers=[("Location", "/new")])
        elif path == "/new":
            self.send(html("New"))
        elif path == "/to-ftp":
            self.send(html("Elsewhere"), status=302, headers=[("Location", "ftp://127.0.0.1/file")])
        elif path == "/form":
            self.send("%s %s %s" % (self.command, self.headers.get("Content-Type"), body.decode()),
                      content_type="text/plain; charset=utf-8")
        elif path == "/set-cookie":
            self.send(html("Cookie set"), headers=[("Set-Cookie", "flavour=oat; Path=/")])
        elif path == "/echo-headers":
            seen = "".join("%s: %s\n" % (name, value) for name, value in self.headers.items())
            self.send(seen, content_type="text/plain; charset=utf-8")
        elif path == "/gzip":
            packed = gzip.compress(html("Packed", "<p>%s</p>" % ("squeeze " * 200)).encode())
            self.send(packed, headers=[("Content-Encoding", "gzip")])
        elif path == "/slow":
            time.sleep(SLOW_SECONDS)
            self.send(html("Slow"))
        else:
            self.send(html("Unknown"), status=404)


class Site:
    def __init__(self) -> None:
        self.server = LocalServer(SiteHandler)
        self.server.hits = Counter()  # type: ignore[attr-defined]
        self.url = self.server.url

    @property
    def hits(self) -> "Counter[str]":
        return self.server.hits  # type: ignore[attr-defined,no-any-return]


@pytest.fixture
def site() -> Iterator[Site]:
    site = Site()
    site.server.start()
    try:
        yield site
    finally:
        site.server.close()


@dataclass
class Crawl:
    """What a finished crawl left: its records, stats, servers and output."""

    returncode: int
    records: Dict[str, Dict[str, Any]]
    stats: Dict[str, Any]
    server_pids: Dict[str, List[int]]
    threads: List[str]
    killed: List[int]
    log: str
    order: List[str] = field(default_factory=list)

    def check_nothing_left(self, threads: bool = True) -> None:
        """No server, Chromium or named object of the crawl's servers remains
        (servers ending with the crawl's process may take their stop limit),
        nor, with `threads`, a thread of the handler in the finished crawl."""
        for pid in (pid for pids in self.server_pids.values() for pid in pids):
            assert wait_until(lambda: not process_exists(pid), limit=30), "browser-server %d still runs" % pid
            assert leftovers(pid) == []
            profile = "tarv-render-%d-" % pid
            assert wait_until(lambda: not [child for child, process in processes().items()
                                           if any(profile in arg for arg in process.command)], limit=30)
        if threads:
            # The handler's threads (tarv-scrapy-N), the servers' readers and closers.
            assert [name for name in self.threads
                    if "tarv-scrapy" in name or name.startswith(("tarv-server-", "tarv-close-"))] == []


def crawl(plan: Dict[str, Any], reactor: str, settings: Optional[Dict[str, Any]] = None) -> Crawl:
    """Runs the crawl of `plan` (see crawl_child.py) in a child process under `reactor`."""
    with tempfile.TemporaryDirectory(prefix="tarv-scrapy-test-") as work:
        order = os.path.join(work, "order.json")
        out = os.path.join(work, "out.json")
        full_settings = {
            "TWISTED_REACTOR": REACTORS[reactor],
            "DOWNLOAD_HANDLERS": {"http": "tarv.scrapy.DownloadHandler", "https": "tarv.scrapy.DownloadHandler"},
            "LOG_LEVEL": "INFO",
            "USER_AGENT": "tarv-scrapy-test/%s" % uuid.uuid4().hex[:8],
            "ROBOTSTXT_OBEY": False,
            "TELNETCONSOLE_ENABLED": False,
            "DOWNLOAD_TIMEOUT": 60,
        }
        full_settings.update(settings or {})
        with open(order, "w") as f:
            json.dump({"plan": plan, "settings": full_settings, "out": out}, f)
        env = dict(os.environ)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"):
            env.pop(name, None)  # the site is local: HttpProxyMiddleware must not add a proxy
        env.setdefault("TARV_TEST_TIME_LIMITS", "slice=500,slices=600")
        child = subprocess.run([sys.executable, os.path.join(HERE, "crawl_child.py"), order], env=env,
                               capture_output=True, text=True, timeout=CRAWL_LIMIT)
        if not os.path.exists(out):
            raise AssertionError("the crawl wrote nothing (status %d):\n%s" % (child.returncode, child.stderr[-6000:]))
        with open(out) as f:
            result = json.load(f)
    records = {}
    for record in result["records"]:
        assert record["id"] not in records, "two records for %s" % record["id"]
        records[record["id"]] = record
    assert result["reactor"] == REACTORS[reactor]
    return Crawl(child.returncode, records, result["stats"], result["servers"], result["threads"],
                 result["killed"], child.stderr, [record["id"] for record in result["records"]])
