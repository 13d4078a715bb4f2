"""The render engine (browser-server --engine render, one headless Chromium)
through RenderBridge, against a small HTTP server run by the test itself."""
import contextlib
import html
import os
import random
import re
import signal
import shutil
import struct
import threading
import time
from urllib.parse import parse_qs, urlsplit

import pytest

from conftest import DEAD, get_page, own_objects_of, serving
from local_http import LocalServer, RoutingHandler, unused_port
from lock_holder import die_holding
from process_table import descendants, processes, wait_until

STAMP = "Wed, 21 Oct 2015 07:28:00 GMT"
HOLD_LIMIT = 10      # longest a /hold answer waits for the test to let it go
BARRIER_LIMIT = 10   # longest a /together answer waits for its three partners
BUDGET = 4900000     # url + lastModified + src + snapshot of one result, at most
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
JPEG_SIGNATURE = b"\xff\xd8\xff"
# Put into the page by its script only: the raw HTML never holds the text.
JS_MARK = "made by JavaScript"
JS_PAGE = ("<!DOCTYPE html><html><head><title>js</title></head><body><p id='text'>raw text</p>"
           "<script>document.getElementById('text').textContent = ['made', 'by', 'JavaScript'].join(' ');"
           "</script></body></html>")
PIXEL = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                      "1f15c4890000000d4944415478da63f8ffff3f0005fe02fea7d6a4c00000000049454e44ae426082")


class Handler(RoutingHandler):
    content_type = "text/html"

    def route(self, body):
        site = self.server.site
        site.record(self.command, self.path)
        parts = urlsplit(self.path)
        path, query = parts.path, parse_qs(parts.query)
        token = query.get("t", [""])[0]
        if path == "/js":
            self.send(JS_PAGE, headers=[("Last-Modified", STAMP)])
        elif path == "/away":
            self.send("", status=302, headers=[("Location", query["to"][0])])
        elif path == "/plain":
            self.send("<p>no stamp</p>")
        elif path == "/redirect":
            self.send("", status=302, headers=[("Location", "/js?t=" + token)])
        elif path == "/images":
            self.send("<body><p>with pictures</p><img src='/pixel.png?t=%s'>"
                      "<link rel='stylesheet' href='/style.css?t=%s'></body>" % (token, token))
        elif path == "/pixel.png":
            self.send(PIXEL, "image/png")
        elif path == "/style.css":
            self.send("p { color: green }", "text/css")
        elif path == "/echo":
            self.send("<pre id='echo'>method=%s\ncookie=%s\nbody=%s</pre>" % (
                self.command, html.escape(self.headers.get("Cookie", "-")), html.escape(body.decode())))
        elif path == "/slow-image":
            self.send("<body><p>loaded text</p><img src='/hold?t=%s'></body>" % token)
        elif path == "/hold":
            site.released.wait(HOLD_LIMIT)
            self.send(PIXEL, "image/png")
        elif path == "/together":
            try:
                site.barrier(token).wait(BARRIER_LIMIT)
                company = "together"
            except threading.BrokenBarrierError:
                company = "alone"
            number = query.get("n", ["?"])[0]
            self.send("<body><p id='who'>page %s</p><script>document.body.dataset.n = '%s';"
                      "localStorage.setItem('n', '%s');</script><p>%s</p></body>" % (number, number, number, company))
        elif path == "/items":
            # Its inline script writes the items before the load event.
            count = int(query.get("n", ["200"])[0])
            self.send("<body><ul id='items'></ul><script>const list = document.getElementById('items');"
                      "for (let i = 0; i < %d; ++i) { const item = document.createElement('li');"
                      "item.textContent = 'item ' + i + ' of %s'; list.appendChild(item); }</script></body>"
                      % (count, token))
        elif path == "/noise":
            # A canvas of random pixels (its PNG hardly compresses) beside a
            # large hidden text: together they do not fit in one result.
            filler = "x" * int(query.get("filler", ["0"])[0])
            self.send("<body style='margin:0'><canvas id='c' width='1280' height='800'></canvas>"
                      "<div style='display:none'>%s</div><script>"
                      "const c = document.getElementById('c').getContext('2d');"
                      "const image = c.createImageData(1280, 800);"
                      "for (let i = 0; i < image.data.length; ++i)"
                      "  image.data[i] = i %% 4 == 3 ? 255 : Math.random() * 256;"
                      "c.putImageData(image, 0, 0);</script></body>" % filler)
        else:
            self.send("no such page", "text/plain", 404)


class Site:
    """The test's HTTP server on 127.0.0.1, recording what it was asked for."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.released = threading.Event()
        self.barriers = {}
        self.httpd = LocalServer(Handler)
        self.httpd.site = self
        self.base = self.httpd.url
        self.httpd.start()

    def url(self, path, **query):
        token = "%d-%d" % (os.getpid(), random.getrandbits(48))
        query.setdefault("t", token)
        return self.base + path + "?" + "&".join("%s=%s" % item for item in query.items())

    def record(self, method, path):
        with self.lock:
            self.requests.append((method, path))

    def paths(self):
        with self.lock:
            return [path for _, path in self.requests]

    def barrier(self, token):
        with self.lock:
            return self.barriers.setdefault(token, threading.Barrier(4))

    def wait_for(self, fragment, limit=10):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if any(fragment in path for path in self.paths()):
                return True
            time.sleep(0.02)
        return False

    def close(self):
        self.released.set()
        with self.lock:
            for barrier in self.barriers.values():
                barrier.abort()
        self.httpd.close()


@pytest.fixture(scope="module")
def site():
    s = Site()
    yield s
    s.close()


def render_server(workers=4, timeout_ms=15000, extra=()):
    # Stopped with SIGTERM: a stopped server removes its Chromium's profile.
    return serving(stop_signal=signal.SIGTERM, workers=workers, engine="render",
                   extra=("--engine-timeout", str(timeout_ms), *extra))


@pytest.fixture(scope="module")
def render():
    with render_server() as s:
        yield s


@pytest.fixture
def own_render():
    """A render server of the test's own, for tests that break or stop it."""
    with contextlib.ExitStack() as stack:
        yield lambda **kwargs: stack.enter_context(render_server(**kwargs))


@pytest.fixture(scope="session")
def bridge():
    import RenderBridge
    return RenderBridge


def png_size(data):
    assert data[:8] == PNG_SIGNATURE and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


# --- processes -------------------------------------------------------------


def chromium_of(server):
    """The pid and the profile of the server's Chromium (the child of its
    worker process on the DevTools pipe)."""
    table = processes()
    workers = {pid for pid, process in table.items()
               if process.ppid == server.pid and "--worker-of" in process.command}
    # Chromium rewrites its command line into one text: look into the text.
    for pid, process in table.items():
        line = " ".join(process.command)
        if process.ppid in workers and "--remote-debugging-pipe" in line:
            return pid, re.search(r"--user-data-dir=(\S+)", line).group(1)
    raise AssertionError("browser-server %d has no Chromium" % server.pid)


def chromium_left(profile, old):
    """Live processes of that Chromium: they name its profile, or were in its tree."""
    return sorted(pid for pid, process in processes().items()
                  if process.state != "Z" and (any(profile in arg for arg in process.command)
                                               or (pid in old and any("chromium" in arg for arg in process.command))))


# --- pages ---------------------------------------------------------------

def test_text_put_in_by_javascript_is_in_src_and_not_in_the_fetched_page(bridge, render, site):
    url = site.url("/js")
    result = get_page(bridge, render, url, snapshot=False)
    assert JS_MARK in result.src and "raw text" not in result.src
    assert result.src.startswith("<!DOCTYPE html><html>")

    import FetchBridge
    with serving(workers=1, engine="fetch") as fetch:
        fetched = get_page(FetchBridge, fetch, url)
    assert "raw text" in fetched.src and JS_MARK not in fetched.src


@pytest.mark.parametrize("path, landing, stamp", [
    ("/js", "/js", STAMP),
    ("/redirect", "/js", STAMP),
    ("/plain", "/plain", ""),
], ids=["stamped", "redirected", "no-last-modified"])
def test_answer_names_the_final_url_and_the_documents_last_modified(bridge, render, site, path, landing, stamp):
    url = site.url(path)
    result = get_page(bridge, render, url, snapshot=False)
    assert urlsplit(result.url).path == landing
    assert urlsplit(result.url).query == urlsplit(url).query
    assert result.lastModified == stamp


@pytest.mark.parametrize("script, expected", [
    ("document.body.setAttribute('data-scripted', 'yes')", "data-scripted=\"yes\""),
    ("new Promise(done => setTimeout(() => { document.title = 'late ' + 'title'; done(); }, 200))",
     "<title>late title</title>"),
    ("throw new Error('broken')", JS_MARK),
    ("alert('hello'); document.body.dataset.after = 'alert'", 'data-after="alert"'),
    ("document.body.append('\\ud800')", "\ufffd</body>"),
], ids=["sync", "awaited-promise", "throwing-script-keeps-the-page", "dialog-is-accepted",
        "lone-surrogate-in-the-dom"])
def test_script_runs_in_the_page_before_the_capture(bridge, render, site, script, expected):
    result = get_page(bridge, render, site.url("/js"), snapshot=False, script=script)
    assert expected in result.src


def test_snapshot_is_a_png_of_the_viewport(bridge, render, site):
    result = get_page(bridge, render, site.url("/js"), snapshot=True)
    assert png_size(result.snapshot) == (1280, 800)
    assert 1000 < len(result.snapshot) < BUDGET
    assert get_page(bridge, render, site.url("/js"), snapshot=False).snapshot == b""


def test_snapshot_too_large_for_the_ticket_is_made_to_fit(bridge, render, site):
    filler = 2500000
    result = get_page(bridge, render, site.url("/noise", filler=filler), snapshot=True)
    assert len(result.src) > filler
    assert result.snapshot[:3] == JPEG_SIGNATURE
    assert len(result.url) + len(result.lastModified) + len(result.src) + len(result.snapshot) <= BUDGET
    # Alone, the same page's snapshot is a PNG, too large to sit beside the text.
    alone = get_page(bridge, render, site.url("/noise"), snapshot=True)
    assert png_size(alone.snapshot) == (1280, 800)
    assert len(alone.snapshot) + filler > BUDGET


@pytest.mark.parametrize("disable, blocked, fetched", [
    ("", [], ["/pixel.png", "/style.css"]),
    ("image", ["/pixel.png"], ["/style.css"]),
    (" Image , stylesheet", ["/pixel.png", "/style.css"], []),
], ids=["nothing-disabled", "images", "images-and-stylesheets"])
def test_disabled_resource_types_are_never_requested(bridge, render, site, disable, blocked, fetched):
    url = site.url("/images")
    token = parse_qs(urlsplit(url).query)["t"][0]
    result = get_page(bridge, render, url, snapshot=False, disable=disable, delay=300)
    assert "with pictures" in result.src
    for path in fetched:
        assert site.wait_for(path + "?t=" + token), path + " was not requested"
    asked = site.paths()
    for path in blocked:
        assert path + "?t=" + token not in asked
    assert "/favicon.ico" not in asked


@pytest.mark.parametrize("options, method, body, cookie", [
    ({}, "GET", "", "-"),
    ({"post": "a=1&b=two"}, "POST", "a=1&amp;b=two", "-"),
    ({"cookie": "k=v; other=2"}, "GET", "", "k=v; other=2"),
    ({"post": "x=y", "cookie": "k=v"}, "POST", "x=y", "k=v"),
], ids=["get", "post", "cookie", "post-with-cookie"])
def test_post_and_cookie_reach_the_server(bridge, render, site, options, method, body, cookie):
    result = get_page(bridge, render, site.url("/echo"), snapshot=False, **options)
    assert "method=%s\ncookie=%s\nbody=%s</pre>" % (method, html.escape(cookie), body) in result.src


def test_cookie_goes_to_its_own_site_only(bridge, render, site):
    # localhost is another site than 127.0.0.1, on the same test server.
    elsewhere = site.url("/echo").replace("127.0.0.1", "localhost")
    away = get_page(bridge, render, site.url("/away", to=elsewhere), snapshot=False, cookie="k=v")
    assert away.url == elsewhere
    assert "cookie=-" in away.src
    home = get_page(bridge, render, site.url("/away", to="/echo"), snapshot=False, cookie=" k = v ;; other=2")
    assert "cookie=k=v; other=2" in home.src


def test_cookie_with_a_line_break_gives_a_dead_result(bridge, render, site):
    with pytest.raises(RuntimeError, match="^%s$" % DEAD):
        get_page(bridge, render, site.url("/echo"), snapshot=False, cookie="k=v\r\nX-Injected: 1")


def test_keep_ends_the_wait_for_the_load_event(bridge, render, site):
    url = site.url("/slow-image")
    token = parse_qs(urlsplit(url).query)["t"][0]
    started = time.monotonic()
    result = get_page(bridge, render, url, snapshot=False, keep=500, delay=0)
    assert "loaded text" in result.src
    assert site.wait_for("/hold?t=" + token)
    assert time.monotonic() - started < HOLD_LIMIT


@pytest.mark.parametrize("url, options", [
    ("ftp://127.0.0.1/file", {}),
    ("http://127.0.0.1:{closed}/refused", {}),
    ("{site}/js", {"disable": "images"}),
    ("{site}/js", {"delay": 60000}),
], ids=["not-http", "connection-refused", "unknown-resource-type", "delay-past-the-deadline"])
def test_pages_that_cannot_be_had_give_dead_results(bridge, render, site, url, options):
    url = url.format(site=site.base, closed=unused_port())
    with pytest.raises(RuntimeError, match=DEAD):
        get_page(bridge, render, url, **options)
    assert JS_MARK in get_page(bridge, render, site.url("/js"), snapshot=False).src


def test_four_requests_in_flight_each_get_their_own_page(bridge, render, site):
    token = "%d-%d" % (os.getpid(), random.getrandbits(48))
    results, errors = {}, []

    def one(n):
        url = site.url("/together", t=token, n=n)
        try:
            results[n] = get_page(bridge, render, url, snapshot=False,
                             script="document.body.dataset.stored = localStorage.getItem('n')")
        except Exception as error:  # reported below, on the test's thread
            errors.append(error)
    threads = [threading.Thread(target=one, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    for n in range(4):
        src = results[n].src
        assert "page %d" % n in src and "together" in src
        assert 'data-n="%d"' % n in src and 'data-stored="%d"' % n in src


def render_in_threads(bridge, server, urls, threads, **options):
    """Renders every URL, `threads` at once; returns url -> src or error."""
    outcomes = {}
    pending = list(urls)
    lock = threading.Lock()

    def work():
        while True:
            with lock:
                if not pending:
                    return
                url = pending.pop()
            try:
                outcomes[url] = get_page(bridge, server, url, **options).src
            except Exception as error:  # reported by the caller
                outcomes[url] = "error: %s" % error
    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return outcomes


def test_a_burst_beyond_the_pages_limit_queues_and_is_all_answered(bridge, own_render, site):
    server = own_render(workers=None, extra=("--render-pages", "1", "--log-level", "DEBUG"))
    urls = [site.url("/js", n=n) for n in range(12)]
    outcomes = render_in_threads(bridge, server, urls, threads=4, snapshot=False)
    assert {url: JS_MARK in src for url, src in outcomes.items()} == {url: True for url in urls}
    opened = [int(n) for n in re.findall(r": (\d+) of at most 1 open", server.log())]
    assert len(opened) == len(urls)
    assert max(opened) == 1


def test_pages_built_before_their_load_event_are_never_taken_before_it(bridge, own_render, site):
    # keep and delay 0: the capture waits for nothing but the load event of
    # the navigation the request started.
    server = own_render(workers=None, extra=("--render-pages", "6"))
    urls = [site.url("/items", n=200) for _ in range(240)]
    outcomes = render_in_threads(bridge, server, urls, threads=6, snapshot=False, keep=0, delay=0)
    token = lambda url: url.rsplit("t=", 1)[1]
    incomplete = [url for url, src in outcomes.items()
                  if not all("item %d of %s" % (i, token(url)) in src for i in (0, 199))]
    assert incomplete == [], "%d of %d pages lack their items: %s" % (
        len(incomplete), len(urls), [outcomes[url][:200] for url in incomplete[:3]])


FULL_BROWSER = "/usr/lib/chromium/chromium"


@pytest.mark.skipif(not os.access(FULL_BROWSER, os.X_OK), reason="the full chromium is not installed")
def test_the_full_browser_renders_too_and_leaves_nothing_in_the_temporary_folder(bridge, site):
    with serving(stop_signal=signal.SIGTERM, workers=2, engine="render", env={"TARV_CHROMIUM": FULL_BROWSER}) as server:
        page = get_page(bridge, server, site.url("/js"), snapshot=True)
        assert JS_MARK in page.src
        assert page.snapshot.startswith(PNG_SIGNATURE)
        assert "(%s, profile" % FULL_BROWSER in server.log()
    # finish() checked that no org.chromium.* folder was left in the temporary folder.


# --- Chromium's life -------------------------------------------------------

def test_chromium_killed_during_a_request_gives_dead_and_the_next_request_works(bridge, own_render, site):
    server = own_render(workers=2, timeout_ms=10000)
    old, _ = chromium_of(server)
    url = site.url("/hold")
    ticket = bridge.Push(url, pid=server.pid, options={"snapshot": False})
    assert site.wait_for(urlsplit(url).path + "?" + urlsplit(url).query)
    started = time.monotonic()
    os.kill(old, signal.SIGKILL)
    with pytest.raises(RuntimeError, match=DEAD):
        bridge.Pop(url, ticket)
    assert time.monotonic() - started < 10
    assert JS_MARK in get_page(bridge, server, site.url("/js"), snapshot=False).src
    new, _ = chromium_of(server)
    assert new != old
    assert wait_until(lambda: old not in processes()), "the killed Chromium was not reaped"


def test_chromium_that_stops_answering_is_replaced(bridge, own_render, site):
    server = own_render(workers=2, timeout_ms=4000)
    old, _ = chromium_of(server)
    os.kill(old, signal.SIGSTOP)
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=DEAD):
            get_page(bridge, server, site.url("/js"), snapshot=False)
        assert time.monotonic() - started < 8
        assert wait_until(lambda: old not in processes(), 15), "the stuck Chromium was not killed"
    finally:
        if old in processes():
            os.kill(old, signal.SIGCONT)
    assert JS_MARK in get_page(bridge, server, site.url("/js"), snapshot=False).src


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGKILL], ids=["sigterm", "sigkill"])
def test_stopping_the_server_leaves_no_chromium(bridge, own_render, site, stop):
    server = own_render(workers=2)
    assert JS_MARK in get_page(bridge, server, site.url("/js"), snapshot=True).src
    _, profile = chromium_of(server)
    tree = descendants(server.pid)
    assert len(tree) > 1 and len(chromium_left(profile, tree)) > 1
    server.end(stop)
    assert wait_until(lambda: chromium_left(profile, tree) == []), chromium_left(profile, tree)
    if stop == signal.SIGTERM:
        assert not os.path.exists(profile)
    else:
        # Nobody was left to remove the profile: the next render server does.
        assert os.path.exists(profile)
        own_render(workers=1)
        assert not os.path.exists(profile)


def stop_for_log(server):
    """Stops the server with SIGTERM and returns its whole log."""
    server.end(signal.SIGTERM)
    return server.log()


def render_while(bridge, server, site, threads, busy):
    """Renders /js on `threads` threads while `busy()` holds; returns the
    count of pages and every failure (none may be lost)."""
    done, failures = [], []

    def one():
        while busy():
            try:
                src = get_page(bridge, server, site.url("/js"), snapshot=False).src
                (done if JS_MARK in src else failures).append(src[:200])
            except Exception as error:  # reported on the test's thread
                failures.append(repr(error))
    workers = [threading.Thread(target=one) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return len(done), failures


def started_chromiums(log):
    return [(int(pid), profile) for pid, profile in
            re.findall(r"Chromium \S+ started as pid (\d+) \(\S+, profile (\S+)\)", log)]


def assert_retired_chromiums_are_gone(log, started):
    for pid, profile in started[:-1]:
        assert "Chromium (pid %d) ended" % pid in log, log
        assert pid not in processes() and not os.path.exists(profile)


def test_chromium_is_replaced_after_its_page_limit_without_losing_a_request(bridge, own_render, site):
    server = own_render(workers=2, extra=("--render-restart-pages", "3"))
    first, _ = chromium_of(server)
    pages = []
    count, failures = render_while(bridge, server, site, 4, lambda: len(pages.append(1) or pages) <= 24)
    assert failures == [] and count == 24
    assert chromium_of(server)[0] != first
    log = stop_for_log(server)
    started = started_chromiums(log)
    # One Chromium per 3 pages, but for those a retiring one kept while its
    # replacement was late.
    assert len(started) >= 5, log
    assert log.count("pages; replacing it between requests") >= len(started) - 1, log
    assert_retired_chromiums_are_gone(log, started)
    print("render restart by pages: %d pages on 4 threads, limit 3 pages: %d Chromiums, lost 0"
          % (count, len(started)))


def test_chromium_above_its_memory_limit_is_replaced_without_losing_a_request(bridge, own_render, site):
    # 1 MiB: Chromium is always above it, so it is replaced every watch round.
    server = own_render(workers=2, extra=("--render-restart-memory", "1"))
    end = time.monotonic() + 4.5
    count, failures = render_while(bridge, server, site, 3, lambda: time.monotonic() < end)
    assert failures == [] and count > 0
    log = stop_for_log(server)
    started = started_chromiums(log)
    assert len(started) >= 3, log
    used = [int(mib) for mib in re.findall(r"uses (\d+) MiB, more than 1 MiB; replacing it between requests", log)]
    assert used, log
    assert_retired_chromiums_are_gone(log, started)
    print("render restart by memory: %d pages on 3 threads in 4.5 s, limit 1 MiB: %d Chromiums "
          "(retired at %d to %d MiB), lost 0" % (count, len(started), min(used), max(used)))


CHROMIUM_CANDIDATES = ("/usr/lib/chromium/chromium", "/usr/bin/chromium")


@pytest.fixture
def later_starts(tmp_path, monkeypatch):
    """Makes the Chromium of servers started next a wrapper that runs the
    real one at the first start and `behaviour` (shell) before every later one."""
    def make(behaviour):
        real = next(path for path in CHROMIUM_CANDIDATES if shutil.which(path))
        wrapper = tmp_path / "chromium"
        wrapper.write_text('#!/bin/sh\nif [ -e "%s" ]; then %s; fi\ntouch "%s"\nexec "%s" "$@"\n'
                           % (tmp_path / "started", behaviour, tmp_path / "started", real))
        wrapper.chmod(0o700)
        monkeypatch.setenv("TARV_CHROMIUM", str(wrapper))
    return make


@pytest.mark.parametrize("behaviour, expected", [
    # The replacement cannot start: the retiring Chromium goes on serving.
    ("exit 1", r"no replacement for Chromium \(pid \d+\) \(.*\); it goes on serving"),
    # The replacement is slow: the requests that cannot wait take the old one.
    ("sleep 6", r"the replacement of Chromium \(pid \d+\) is late; it is given page [4-9]"),
], ids=["fails", "late"])
def test_a_replacement_that_fails_or_is_late_costs_no_request(bridge, own_render, site, later_starts, request,
                                                               behaviour, expected):
    later_starts(behaviour)
    server = own_render(workers=2, extra=("--render-restart-pages", "3"))
    end = time.monotonic() + 8
    count, failures = render_while(bridge, server, site, 2, lambda: time.monotonic() < end)
    assert failures == [] and count > 6
    log = stop_for_log(server)
    assert re.search(expected, log), log
    assert "was given 3 pages; replacing it between requests" in log
    print("render replacement %s: %d pages on 2 threads in 8 s, lost 0" % (request.node.callspec.id, count))


def test_stopping_while_a_replacement_starts_does_not_wait_for_it(bridge, own_render, site, later_starts):
    later_starts("sleep 30")  # far beyond the 20 s a start may take
    server = own_render(workers=2, extra=("--render-restart-pages", "1"))
    _, profile = chromium_of(server)
    tree = descendants(server.pid)
    # The first page retires the first Chromium: its replacement now sleeps.
    assert JS_MARK in get_page(bridge, server, site.url("/js"), snapshot=False).src
    assert wait_until(lambda: len(descendants(server.pid) - tree) > 0), "no replacement was started"
    started = time.monotonic()
    assert server.end(signal.SIGTERM) == 0
    assert time.monotonic() - started < 10
    assert wait_until(lambda: chromium_left(profile, tree) == []), chromium_left(profile, tree)
    assert not [name for name in os.listdir(os.path.dirname(profile))
                if name.startswith("tarv-render-%d-" % server.pid)], "a profile was left behind"


def test_stop_ends_chromium_though_a_killed_client_left_the_request_channel_locked(bridge, own_render, site):
    server = own_render(workers=2)
    assert JS_MARK in get_page(bridge, server, site.url("/js"), snapshot=False).src
    _, profile = chromium_of(server)
    tree = descendants(server.pid)
    die_holding(bridge.ServerNames(server.pid)["requestChannelMutex"])
    time.sleep(0.5)  # the idle workers' waits run into the held mutex
    log = stop_for_log(server)
    assert server.returncode == 0, log
    assert "leaving them unanswered" in log  # so the engine could not be destroyed
    assert wait_until(lambda: chromium_left(profile, tree) == []), chromium_left(profile, tree)
    assert not os.path.exists(profile)
    assert own_objects_of(server.pid) == []
