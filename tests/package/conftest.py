"""Fixtures of the package's suite: servers through tarv.Server itself, a
local HTTP site, and Python children for what is fixed when a process starts."""
from __future__ import annotations

import os
import pathlib
import stat
import subprocess
import sys
import textwrap
import uuid
from typing import Dict, Iterator, Optional

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))  # what the suites share

# The client looks whether its server is still there every half second
# instead of every 15 s (the 300-s limit of a Pop stays).
os.environ.setdefault("TARV_TEST_TIME_LIMITS", "slice=500,slices=600")

import tarv  # noqa: E402
from local_http import LocalServer, RoutingHandler  # noqa: E402
# What a server left in /dev/shm, and whether its process runs (the suite's tests import them from here).
from tarv.server import named_objects as leftovers  # noqa: E402
from tarv.server import process_exists  # noqa: E402

CHROMIUM = next((path for path in ("/usr/lib/chromium/chromium", "/usr/bin/chromium") if os.path.exists(path)), None)
needs_chromium = pytest.mark.skipif(CHROMIUM is None, reason="Chromium is not installed")


def unique(tag: str) -> str:
    return "%s-%s" % (tag, uuid.uuid4().hex[:12])


def shell_script(folder: pathlib.Path, name: str, text: str) -> str:
    """An executable shell script `name` in `folder` running `text`: a stand-in for browser-server."""
    path = folder / name
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def stop_and_check(server: tarv.Server) -> None:
    server.stop()
    assert not process_exists(server.pid)
    assert leftovers(server.pid) == []


@pytest.fixture
def script_server() -> Iterator[tarv.Server]:
    server = tarv.Server("script", args=["--workers", "4"])
    try:
        yield server
    finally:
        stop_and_check(server)


@pytest.fixture(scope="module")
def fetch_server() -> Iterator[tarv.Server]:
    server = tarv.Server("fetch", args=["--workers", "2"])
    try:
        yield server
    finally:
        stop_and_check(server)


@pytest.fixture(scope="module")
def render_server() -> Iterator[tarv.Server]:
    if CHROMIUM is None:
        pytest.skip("Chromium is not installed")
    server = tarv.Server("render", args=["--workers", "2"])
    try:
        yield server
    finally:
        stop_and_check(server)


# Pages of the local site: path -> (Content-Type header or None, body).
PAGES: Dict[str, tuple] = {
    "/utf8": ("text/html; charset=utf-8", "<html><body>Grüße, 東京</body></html>".encode("utf-8")),
    "/latin1-header": ("text/html; charset=ISO-8859-1", "<html><body>Café crème</body></html>".encode("latin-1")),
    "/latin1-meta": ("text/html",
                     '<html><head><meta charset="iso-8859-1"></head><body>Café crème</body></html>'
                     .encode("latin-1")),
    "/latin1-http-equiv": ("text/html",
                           '<html><head><meta http-equiv="Content-Type" content="text/html; charset=latin-1">'
                           "</head><body>Café crème</body></html>".encode("latin-1")),
    "/undeclared": (None, "<html><body>naïve ☃</body></html>".encode("utf-8")),
    "/undeclared-bad": (None, b"<html><body>bad \xff byte</body></html>"),
    "/redirect": None,
}


class SiteHandler(RoutingHandler):
    def route(self, body: bytes) -> None:
        if self.path == "/redirect":
            self.send_response(301)
            self.send_header("Location", "/utf8")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/headers":
            seen = "".join("%s: %s\n" % (name, value) for name, value in self.headers.items())
            self.answer("text/plain; charset=utf-8", seen.encode("utf-8"))
            return
        page = PAGES.get(self.path)
        if page is None:
            self.send_error(404)
            return
        self.answer(*page)

    def answer(self, content_type: Optional[str], payload: bytes) -> None:
        self.send_response(200)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("X-Site", "tarv-test")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


@pytest.fixture(scope="module")
def site() -> Iterator[str]:
    server = LocalServer(SiteHandler).start()
    try:
        yield server.url
    finally:
        server.close()


def run_python(code: str, env: Optional[Dict[str, str]] = None, timeout: float = 300,
               cwd: Optional[str] = None) -> "subprocess.CompletedProcess[bytes]":
    """Runs `code` in a fresh interpreter with this suite's environment plus `env`."""
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full, cwd=cwd,
                          capture_output=True, timeout=timeout)
