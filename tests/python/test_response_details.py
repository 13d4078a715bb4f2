"""Every page with its status, header lines, redirects and timing; request
header lines and methods from the caller; the reason of a refusal. Through
both modules and both web engines, against a site of the test's own."""
import gzip
import signal
import threading
import time

import pytest

from conftest import DEAD, serving
from local_http import LocalServer, RoutingHandler, unused_port

LATIN_PAGE = "<!DOCTYPE html><html><body><p>caf\xe9 cr\xe8me</p></body></html>"
COMPRESSED = "<!DOCTYPE html><html><body><p>compressed words</p></body></html>"
BUDGET = 4900000  # a result's texts and details together, at most
SLEEP_LIMIT = 10


class Handler(RoutingHandler):
    protocol_version = "HTTP/1.1"
    content_type = "text/html; charset=utf-8"

    def do_HEAD(self):
        self.route(b"")

    do_PUT = do_DELETE = do_PATCH = do_OPTIONS = RoutingHandler.do_POST

    def send(self, body, content_type=None, status=200, headers=()):
        if self.command == "HEAD":
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().send(body, content_type, status, headers)

    def route(self, body):
        site = self.server.site
        path, _, query = self.path.partition("?")
        site.record(self.command, path, self.headers, body)
        if path.startswith("/status/"):
            status = int(path.rsplit("/", 1)[1])
            self.send("<p>status %d</p>" % status, status=status)
        elif path == "/repeat":
            self.send("<p>repeated</p>", headers=[("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"),
                                                   ("X-Same", "one"), ("X-Same", "two")])
        elif path.startswith("/hop/"):
            left = int(path.rsplit("/", 1)[1])
            self.send("", status=301 if left == 2 else 302,
                      headers=[("Location", "/hop/%d" % (left - 1) if left > 1 else "/landing")])
        elif path == "/landing":
            self.send("<p>landed</p>")
        elif path == "/latin":
            self.send(LATIN_PAGE.encode("latin-1"), "text/html; charset=iso-8859-1")
        elif path == "/gzip":
            self.send(gzip.compress(COMPRESSED.encode()), headers=[("Content-Encoding", "gzip")])
        elif path == "/echo":
            self.send("<p>echoed</p>")
        elif path == "/away":
            self.send("", status=302, headers=[("Location", query.split("=", 1)[1])])
        elif path == "/sleep":
            site.released.wait(SLEEP_LIMIT)
            try:
                self.send("<p>late</p>")
            except OSError:
                pass  # the engine gave up first
        elif path == "/big":
            self.send(b"b" * BUDGET)
        else:
            self.send("<p>unknown</p>", status=404)


class Site:
    """A site that records every request it gets: method, path, header lines
    and body."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.released = threading.Event()
        self.httpd = LocalServer(Handler)
        self.httpd.site = self
        self.base = self.httpd.url
        self.httpd.start()

    def record(self, method, path, headers, body):
        with self.lock:
            self.requests.append((method, path, list(headers.items()), body))

    def requests_for(self, path):
        with self.lock:
            return [r for r in self.requests if r[1] == path]

    def close(self):
        self.released.set()
        self.httpd.close()


@pytest.fixture(scope="module")
def site():
    s = Site()
    yield s
    s.close()


@pytest.fixture(scope="module")
def other_site():
    s = Site()
    yield s
    s.close()


class Engine:
    """A server of one engine and the module that talks to it."""

    def __init__(self, name, module, server):
        self.name, self.module, self.server = name, module, server

    def get(self, url, **options):
        if self.name == "render":
            options.setdefault("snapshot", False)
        ticket = self.module.Push(url, pid=self.server.pid, options=options)
        assert ticket
        return self.module.Pop(url, ticket)

    def dead(self, url, **options):
        """Expects `url` to be refused with a dead result."""
        with pytest.raises(RuntimeError) as refused:
            self.get(url, **options)
        assert str(refused.value) == DEAD


@pytest.fixture
def caplog_native(tmp_path):
    """The module's ERROR records, written to a file of the test's own while
    the test runs (start(module) begins, text() reads them)."""
    class Capture:
        module = None
        path = tmp_path / "native.log"

        def start(self, module):
            self.module = module
            module.ConfigLogger(logLevel="ERROR", logFile=str(self.path))

        def text(self):
            return self.path.read_text() if self.path.exists() else ""

    capture = Capture()
    yield capture
    if capture.module:
        capture.module.ConfigLogger(logLevel="FATAL")


@pytest.fixture(scope="module", params=["fetch", "render"])
def engine(request):
    import FetchBridge
    import RenderBridge
    module = FetchBridge if request.param == "fetch" else RenderBridge
    module.ConfigLogger(logLevel="FATAL")
    stop = signal.SIGTERM if request.param == "render" else signal.SIGKILL
    with serving(stop_signal=stop, workers=4, engine=request.param,
                 extra=("--engine-timeout", "15000", "--user-agent", "server-agent/1")) as server:
        yield Engine(request.param, module, server)
    module.ConfigLogger()


@pytest.mark.parametrize("status, line", [(404, "HTTP/1.1 404 Not Found"),
                                          (503, "HTTP/1.1 503 Service Unavailable")])
def test_error_statuses_arrive_as_pages_with_their_status_line(engine, site, status, line):
    page = engine.get(site.base + "/status/%d" % status)
    assert (page.status, page.statusLine) == (status, line)
    assert "status %d" % status in page.src
    assert (page.engine, page.reason, page.complete) == (engine.name, "", True)
    assert page.elapsed > 0


def test_a_repeated_header_arrives_once_per_line_in_order(engine, site):
    page = engine.get(site.base + "/repeat")
    cookies = [value for name, value in page.headers if name == "Set-Cookie"]
    same = [value for name, value in page.headers if name == "X-Same"]
    assert (cookies, same) == (["a=1", "b=2"], ["one", "two"])


def test_a_redirect_chain_is_listed_with_its_statuses(engine, site):
    page = engine.get(site.base + "/hop/2")
    assert page.redirects == [(site.base + "/hop/2", 301), (site.base + "/hop/1", 302)]
    assert (page.url, page.status) == (site.base + "/landing", 200)


def test_a_latin_1_page_keeps_its_content_type(engine, site):
    page = engine.get(site.base + "/latin")
    assert dict(page.headers)["Content-Type"] == "text/html; charset=iso-8859-1"
    if engine.name == "fetch":
        assert page.sourceForm == "sent"
        assert page.src.encode("utf-8", "surrogateescape") == LATIN_PAGE.encode("latin-1")
    else:
        assert page.sourceForm == "document"  # the DOM, serialised as UTF-8
        assert "caf\xe9 cr\xe8me" in page.src


def test_a_compressed_page_comes_back_decoded_and_says_so(engine, site):
    page = engine.get(site.base + "/gzip")
    assert "compressed words" in page.src
    assert ("Content-Encoding", "gzip") in page.headers
    if engine.name == "fetch":
        assert (page.sourceForm, page.removedEncoding) == ("decoded", "gzip")
        assert page.src == COMPRESSED


def test_caller_header_lines_reach_the_site(engine, site):
    engine.get(site.base + "/echo", headers="Accept-Language: de\nX-Test: yes\nX-Empty:\nReferer: http://r.test/")
    headers = dict(site.requests_for("/echo")[-1][2])
    assert (headers["Accept-Language"], headers["X-Test"], headers["X-Empty"]) == ("de", "yes", "")
    assert headers["Referer"] == "http://r.test/"
    assert headers["User-Agent"] == "server-agent/1"


def test_a_user_agent_line_replaces_the_servers(engine, site):
    engine.get(site.base + "/echo", headers="User-Agent: caller-agent/2")
    assert dict(site.requests_for("/echo")[-1][2])["User-Agent"] == "caller-agent/2"


def test_caller_header_lines_do_not_follow_a_redirect_to_another_origin(engine, site, other_site):
    # Another host, not only another port: a browser's cookies belong to a
    # host, whatever its port.
    elsewhere = other_site.base.replace("127.0.0.1", "localhost")
    page = engine.get(site.base + "/away?to=" + elsewhere + "/landing", headers="X-Test: secret", cookie="k=v")
    assert page.url == elsewhere + "/landing"
    assert dict(site.requests_for("/away")[-1][2])["X-Test"] == "secret"
    landed = dict(other_site.requests_for("/landing")[-1][2])
    assert "X-Test" not in landed and "Cookie" not in landed


@pytest.mark.parametrize("method, post, sent_body", [
    ("POST", "", b""), ("POST", "a=1", b"a=1"), ("PUT", "x", b"x"), ("DELETE", "", b""), ("HEAD", "", b""),
    ("PATCH", "p", b"p"), ("OPTIONS", "", b""),
])
def test_methods_reach_the_site(engine, site, method, post, sent_body):
    if engine.name == "render" and method not in ("GET", "POST"):
        engine.dead(site.base + "/echo", method=method, post=post)
        return
    page = engine.get(site.base + "/echo", method=method, post=post)
    assert page.status == 200
    recorded = site.requests_for("/echo")[-1]
    assert (recorded[0], recorded[3]) == (method, sent_body)


def test_redirect_false_returns_the_redirecting_response(engine, site):
    if engine.name == "render":
        # Chromium follows every redirect: the render engine does not take
        # the option, and refuses a request that gives it.
        asked = len(site.requests_for("/hop/1"))
        with pytest.raises(RuntimeError) as refused:
            engine.get(site.base + "/hop/1", redirect=False)
        assert (str(refused.value), refused.value.reason) == (DEAD, "bad-option")
        assert len(site.requests_for("/hop/1")) == asked, "nothing was sent"
        assert engine.get(site.base + "/hop/1").url == site.base + "/landing"
        return
    page = engine.get(site.base + "/hop/1", redirect=False)
    assert (page.status, page.url, page.redirects) == (302, site.base + "/hop/1", [])
    assert ("Location", "/landing") in page.headers


@pytest.mark.parametrize("options", [
    {"headers": "no colon here"}, {"headers": "Bad Name: 1"}, {"headers": "X-A: 1\rX-B: 2"},
    {"method": "FETCH"}, {"method": "get"},
], ids=["no-colon", "bad-name", "carriage-return", "unknown-method", "lower-case-method"])
def test_a_bad_header_line_or_method_is_refused_and_sends_nothing(engine, site, options):
    before = len(site.requests_for("/echo"))
    engine.dead(site.base + "/echo", **options)
    assert len(site.requests_for("/echo")) == before


@pytest.mark.parametrize("target, options, reason", [
    ("http://nothing.invalid/", {}, "dns"),
    ("refused", {}, "refused"),
    ("/sleep", {"keep": 500}, "timeout"),
    ("ftp://127.0.0.1/file", {}, "scheme"),
], ids=["dns", "refused", "timeout", "scheme"])
def test_a_refusal_names_its_reason(engine, site, caplog_native, target, options, reason):
    url = {"refused": "http://127.0.0.1:%d/" % unused_port()}.get(target, target)
    if url.startswith("/"):
        url = site.base + url
    caplog_native.start(engine.module)
    engine.dead(url, **options)
    assert ") refused: %s (" % reason in caplog_native.text()


def test_a_page_too_large_for_a_result_is_refused_as_too_large(engine, site, caplog_native):
    if engine.name == "render":
        pytest.skip("a rendered page of 4.9 MB is the render engine's own budget test")
    caplog_native.start(engine.module)
    engine.dead(site.base + "/big")
    assert ") refused: too-large (" in caplog_native.text()
