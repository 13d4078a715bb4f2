"""The fetch engine (browser-server --engine fetch) through FetchBridge,
against a small HTTP server run by the test itself."""
import threading
import time

import pytest

from conftest import DEAD, get_page, serving
from local_http import LocalServer, RoutingHandler, unused_port

STAMP = "Tue, 01 Jan 2019 00:00:00 GMT"
SLEEP_LIMIT = 10  # longest a /sleep answer waits for the test to let it go


class Handler(RoutingHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def route(self, body):
        with self.server.lock:
            self.server.connections.add(self.client_address)
        path = self.path
        if path.startswith("/page/"):
            # Spaces around the value: the engine passes it on trimmed.
            self.send(("<p>%s</p>" % path).encode(), headers=[("Last-Modified", "  %s  " % STAMP)])
        elif path == "/plain":
            self.send(b"no stamp")
        elif path.startswith("/redirect/"):
            hops = int(path.rsplit("/", 1)[1])
            location = "/redirect/%d" % (hops - 1) if hops > 1 else "/page/landed"
            self.send(b"", status=302, headers=[("Location", location)])
        elif path.startswith("/away?to="):
            self.send(b"", status=302, headers=[("Location", path.split("=", 1)[1])])
        elif path == "/to-file":
            self.send(b"", status=302, headers=[("Location", "file:///etc/passwd")])
        elif path == "/echo":
            text = "method=%s\ncookie=%s\nbody=%s" % (self.command, self.headers.get("Cookie", "-"),
                                                      body.decode())
            self.send(text.encode())
        elif path.startswith("/status/"):
            status = int(path.rsplit("/", 1)[1])
            self.send(("status %d" % status).encode(), status=status, headers=[("Last-Modified", STAMP)])
        elif path.startswith("/big/"):
            self.send(b"b" * int(path.rsplit("/", 1)[1]))
        elif path == "/sleep":
            self.server.release.wait(SLEEP_LIMIT)
            try:
                self.send(b"late")
            except OSError:
                pass  # the engine gave up and closed the connection
        else:
            self.send(b"unknown", status=404)


def start_web():
    server = LocalServer(Handler)
    server.lock = threading.Lock()
    server.connections = set()
    server.release = threading.Event()
    return server.start()


def stop_web(server):
    server.release.set()
    server.close()


@pytest.fixture
def web():
    server = start_web()
    yield server
    stop_web(server)


@pytest.fixture
def other_web():
    """A second site: another port is another origin."""
    server = start_web()
    yield server
    stop_web(server)


def fetch_server(workers=4, extra=()):
    return serving(workers=workers, engine="fetch", extra=("--log-level", "ERROR", *extra))


@pytest.fixture
def fetch():
    with fetch_server() as server:
        yield server


@pytest.mark.parametrize("path, last_modified", [("/page/one", STAMP), ("/plain", "")])
def test_page_arrives_with_its_body_and_last_modified(bridge, web, fetch, path, last_modified):
    result = get_page(bridge, fetch, web.url + path)
    assert result.url == web.url + path
    assert result.lastModified == last_modified
    assert result.src == ("<p>%s</p>" % path if path != "/plain" else "no stamp")


def test_body_arrives_whole(bridge, web, fetch):
    size = 3 * 1024 * 1024
    assert get_page(bridge, fetch, web.url + "/big/%d" % size).src == "b" * size


def test_redirects_give_the_effective_url(bridge, web, fetch):
    result = get_page(bridge, fetch, web.url + "/redirect/3")
    assert result.url == web.url + "/page/landed"
    assert result.src == "<p>/page/landed</p>"
    assert result.lastModified == STAMP


@pytest.mark.parametrize("status", [404, 500])
def test_http_error_status_still_returns_the_page(bridge, web, fetch, status):
    result = get_page(bridge, fetch, web.url + "/status/%d" % status)
    assert (result.url, result.lastModified, result.src) == (web.url + "/status/%d" % status, STAMP,
                                                              "status %d" % status)


@pytest.mark.parametrize("options, expected", [
    ({}, "method=GET\ncookie=-\nbody="),
    ({"post": "a=1&b=two words"}, "method=POST\ncookie=-\nbody=a=1&b=two words"),
    ({"cookie": "session=42; theme=dark"}, "method=GET\ncookie=session=42; theme=dark\nbody="),
    ({"post": "x" * 5000, "cookie": "k=v"}, "method=POST\ncookie=k=v\nbody=" + "x" * 5000),
], ids=["get", "post", "cookie", "long-post-and-cookie"])
def test_post_body_and_cookie_reach_the_server(bridge, web, fetch, options, expected):
    assert get_page(bridge, fetch, web.url + "/echo", **options).src == expected


def test_cookie_follows_redirects_on_its_own_site_only(bridge, web, other_web, fetch):
    # A crawler's session cookie is for the site it was given for: a redirect
    # to another origin must not carry it there.
    same = get_page(bridge, fetch, web.url + "/away?to=/echo", cookie="session=42")
    assert same.src == "method=GET\ncookie=session=42\nbody="
    away = get_page(bridge, fetch, web.url + "/away?to=" + other_web.url + "/echo", cookie="session=42")
    assert away.url == other_web.url + "/echo"
    assert away.src == "method=GET\ncookie=-\nbody="



@pytest.mark.parametrize("url", [
    "http://127.0.0.1:%d/refused" % unused_port(),   # connection refused
    "file:///etc/passwd",                           # not http or https
    "ftp://127.0.0.1/",
    "WEB/to-file",                                  # a redirect to file://
    "WEB/redirect/11",                              # more redirects than allowed
    "not a url",
])
def test_no_complete_response_gives_a_dead_result(bridge, web, fetch, url):
    url = url.replace("WEB", web.url)
    with pytest.raises(RuntimeError, match="^%s$" % DEAD):
        get_page(bridge, fetch, url)


@pytest.mark.parametrize("cookie", ["k=v\r\nX-Injected: 1", "k=v\nX-Injected: 1", "k=v\rX"],
                         ids=["crlf", "lf", "cr"])
def test_cookie_with_a_line_break_gives_a_dead_result_and_sends_nothing(bridge, web, fetch, cookie):
    with pytest.raises(RuntimeError, match="^%s$" % DEAD):
        get_page(bridge, fetch, web.url + "/echo", cookie=cookie)
    with web.lock:
        assert web.connections == set(), "the site was asked"


def test_bad_time_limit_option_gives_a_dead_result(bridge, web, fetch):
    with pytest.raises(RuntimeError, match="^%s$" % DEAD):
        get_page(bridge, fetch, web.url + "/page/negative", keep=-1)
    assert get_page(bridge, fetch, web.url + "/page/after").src == "<p>/page/after</p>"


def test_transfer_longer_than_keep_gives_a_dead_result(bridge, web, fetch):
    began = time.monotonic()
    with pytest.raises(RuntimeError, match="^%s$" % DEAD):
        get_page(bridge, fetch, web.url + "/sleep", keep=300)
    assert time.monotonic() - began < SLEEP_LIMIT
    # The worker is free again at once.
    assert get_page(bridge, fetch, web.url + "/page/next", keep=300).src == "<p>/page/next</p>"


def test_engine_time_out_bounds_a_transfer_without_keep(bridge, web):
    with fetch_server(extra=("--engine-timeout", "300")) as server:
        began = time.monotonic()
        with pytest.raises(RuntimeError, match="^%s$" % DEAD):
            get_page(bridge, server, web.url + "/sleep", keep=0)
        assert time.monotonic() - began < SLEEP_LIMIT


def test_a_worker_keeps_its_connection_between_requests(bridge, web):
    with fetch_server(workers=1) as server:
        for i in range(10):
            assert get_page(bridge, server, web.url + "/page/%d" % i).src == "<p>/page/%d</p>" % i
    assert len(web.connections) == 1, web.connections


def test_sixteen_threads_each_get_their_own_pages(bridge, web, fetch):
    threads, pages = 16, 200
    right, wrong, errors = [], [], []

    def crawl(t):
        for i in range(t, pages, threads):
            url = web.url + "/page/%d-%d" % (t, i)
            try:
                result = get_page(bridge, fetch, url)
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append((url, error))
                continue
            if (result.url, result.src) == (url, "<p>/page/%d-%d</p>" % (t, i)):
                right.append(url)
            else:
                wrong.append((url, result.url, result.src))

    workers = [threading.Thread(target=crawl, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == [] and wrong == []
    assert sorted(right) == sorted(web.url + "/page/%d-%d" % (i % threads, i) for i in range(pages))
