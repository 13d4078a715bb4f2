"""The distributed crawl end to end: real Celery workers on a real broker,
each with its own browser-server, a real Redis for the state, WARC files
read back with warcio."""
from __future__ import annotations

import gzip
import json
import os
import signal
import subprocess
import sys
import threading
import time
from typing import Callable, Dict, List

import pytest
from conftest import BROKER, CRAWL_LIMIT, Crawl, crawl_cli, leftovers, process_exists, wait_for
from local_http import LocalServer, RoutingHandler, unused_port
from slow_site import SlowSite

from tarv.crawl.crawl_settings import parse_options
from tarv.crawl.links import extract, normalize
from tarv.errors import CrawlError
from tarv.server import remove_named_objects

PAGES = 500


def test_importing_tarv_does_not_import_celery() -> None:
    done = subprocess.run([sys.executable, "-c", "import sys, tarv; print(sorted(m for m in sys.modules "
                           "if m.split('.')[0] in ('celery', 'kombu', 'redis', 'warcio', 'tarv.crawl')))"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[]\n"


@pytest.mark.parametrize("href, expected", [
    ("/p/1#top", "http://127.0.0.1:8000/p/1"),
    ("HTTP://Example.COM:80/a?b=1", "http://example.com/a?b=1"),
    ("https://example.com:443", "https://example.com/"),
    ("../x", "http://127.0.0.1:8000/x"),
    ("mailto:someone@example.com", None),
    ("javascript:void(0)", None),
    ("ftp://example.com/file", None),
])
def test_links_normalized(href: str, expected: str) -> None:
    html = '<html><body><a href="%s">link</a></body></html>' % href
    assert extract("http://127.0.0.1:8000/dir/page", html, same_host=False) == ([expected] if expected else [])


def test_links_same_host_and_base() -> None:
    html = ('<base href="http://127.0.0.1:8000/b/"><a href="x">1</a><a href="x">dup</a>'
            '<a href="http://other.example/">2</a><area href="/y">')
    assert extract("http://127.0.0.1:8000/", html, same_host=True) == [
        "http://127.0.0.1:8000/b/x", "http://127.0.0.1:8000/y"]
    assert normalize("http://127.0.0.1:8000") == "http://127.0.0.1:8000/"


@pytest.mark.parametrize("pairs, message", [
    (["colour=blue"], "unknown option 'colour' (known: host_concurrency, host_delay, max_depth, retries, "
                      "retry_delay, retry_delay_max, robots, snapshot, timeout)"),
    (["retries"], "an option is KEY=VALUE, not 'retries'"),
    (["retries=two"], "option retries must be a whole number, not 'two'"),
    (["host_concurrency=0"], "option host_concurrency must be at least 1, not '0'"),
    (["robots=maybe"], "option robots must be true or false, not 'maybe'"),
])
def test_bad_options(pairs: List[str], message: str) -> None:
    with pytest.raises(CrawlError) as caught:
        parse_options(pairs)
    assert str(caught.value) == message


def test_options_parsed() -> None:
    assert parse_options(["robots=off", "host-delay=0.5", "retries=0"]) == {
        "robots": False, "host_delay": 0.5, "retries": 0}


def _check_archive(crawl: Crawl, site: SlowSite) -> Dict[str, int]:
    """Every page of the site archived, every file readable; the records per URL."""
    records = crawl.records()
    responses = [r for r in records if r[1] == "response"]
    archived: Dict[str, int] = {}
    for _, _, uri, body, http in responses:
        archived[uri] = archived.get(uri, 0) + 1
        assert http.get_statuscode() == "200"
        assert http.get_header("Content-Length") == str(len(body))
        assert http.get_header("Content-Type") == "text/html; charset=utf-8"
        assert body.startswith(b"<!doctype html>")
    assert sorted(archived) == sorted(site.urls())
    files = {path for path, *_ in records}
    assert files and all(next(r for r in records if r[0] == path)[1] == "warcinfo" for path in files)
    return archived


def test_two_nodes_archive_every_page(slow_site: Callable[..., SlowSite], crawl: Crawl) -> None:
    site = slow_site(PAGES, 0)
    nodes = [crawl.worker(concurrency=8), crawl.worker(concurrency=8)]
    for node in nodes:
        node.wait_ready()
    crawl.start(site.url(0), "--same-host", "--option", "host_concurrency=16")
    status = crawl.wait_finished()
    assert status.counts["done"] == PAGES
    assert (status.counts["failed"], status.counts["skipped"], status.counts["queued"]) == (0, 0, 0)
    archived = _check_archive(crawl, site)
    assert status.counts["written"] == sum(archived.values())
    assert status.counts["duplicates"] == sum(archived.values()) - PAGES
    assert sum(w.counts["done"] for w in status.workers) == PAGES
    assert len(status.workers) == 2 and all(w.counts["done"] > 0 for w in status.workers)
    shown = crawl_cli("status", "--state", crawl.state_url, "--name", crawl.name)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.splitlines()[0] == (
        "crawl %s: %d done, 0 queued, 0 in flight, 0 failed, 0 skipped; %d pages written (%d duplicates); "
        "finished" % (crawl.name, PAGES, status.counts["written"], status.counts["duplicates"]))
    assert len(shown.stdout.splitlines()) == 3
    # Stopped before the site: their servers hold connections to it.
    assert crawl.stop_workers() == [0, 0]
    for node in nodes:
        assert node.output().splitlines()[-1].startswith("worker %s-%d: " % (os.uname().nodename, node.pid))
        assert " pages written (" in node.output().splitlines()[-1]


def test_killed_node_loses_no_page(slow_site: Callable[..., SlowSite], crawl: Crawl) -> None:
    site = slow_site(PAGES, 0.05)
    doomed, survivor = crawl.worker(concurrency=8), crawl.worker(concurrency=8)
    doomed.wait_ready()
    survivor.wait_ready()
    crawl.start(site.url(0), "--option", "host_concurrency=16")
    wait_for(lambda: crawl.state.status().counts["done"] >= PAGES // 5, CRAWL_LIMIT, "a fifth of the crawl")
    doomed.kill()
    gone = next(w.worker for w in crawl.state.status().workers if w.info["pid"] == str(doomed.pid))
    # The pages it was working on: nobody else changes them until its liveness key expires.
    held = sorted(url for url, owner in crawl.state.owners().items() if owner == gone)
    assert len(held) <= doomed.concurrency
    # Its server ends with it; what it leaves in /dev/shm is reaped.
    wait_for(lambda: not process_exists(doomed.server_pid), 60, "the killed node's server ends")
    remove_named_objects(doomed.server_pid)
    assert leftovers(doomed.server_pid) == []
    status = crawl.wait_finished()
    assert status.counts["done"] == PAGES
    assert (status.counts["failed"], status.counts["queued"], status.counts["running"]) == (0, 0, 0)
    archived = _check_archive(crawl, site)
    observed = sum(archived.values()) - PAGES
    # Only a page it held can be archived twice; a record written just
    # before the kill may not have been counted.
    assert {url for url, count in archived.items() if count > 1} <= set(held)
    assert observed - len(held) <= status.counts["duplicates"] <= observed <= len(held)
    assert [w.alive for w in status.workers if w.worker == gone] == [False]
    # The pages it held were taken over once its liveness key expired.
    for url in held:
        assert "%s taken over from worker %s, which is gone" % (url, gone) in survivor.output()
    print("killed node: %d done before, %d held; duplicates %d archived, %d counted"
          % (next(w.counts["done"] for w in status.workers if w.worker == gone), len(held), observed,
             status.counts["duplicates"]))
    assert survivor.stop() == 0


def test_a_node_whose_server_was_killed_starts_another_and_loses_no_page(slow_site: Callable[..., SlowSite],
                                                                        crawl: Crawl) -> None:
    site = slow_site(PAGES, 0.05)
    node = crawl.worker(concurrency=8)
    node.wait_ready()
    lost = node.server_pid
    crawl.start(site.url(0), "--option", "host_concurrency=8")
    wait_for(lambda: crawl.state.status().counts["done"] >= PAGES // 10, CRAWL_LIMIT, "a tenth of the crawl")
    os.kill(lost, signal.SIGKILL)
    status = crawl.wait_finished()
    assert (status.counts["done"], status.counts["failed"], status.counts["running"]) == (PAGES, 0, 0)
    _check_archive(crawl, site)
    # Replaced once, what it left removed, and its successor's pid in the state.
    assert node.output().count("browser-server %d (fetch) is gone: starting another" % lost) == 1
    assert leftovers(lost) == []
    [worker] = status.workers
    successor = int(worker.info["server_pid"])
    assert successor != lost and process_exists(successor)
    assert crawl.stop_workers() == [0]
    assert not process_exists(successor) and leftovers(successor) == []


class FailingSite(RoutingHandler):
    hits: Dict[str, List[float]] = {}
    lock = threading.Lock()
    refused_url = ""

    def route(self, body: bytes) -> None:
        with self.lock:
            self.hits.setdefault(self.path, []).append(time.monotonic())
        if self.path == "/":
            links = ["/always-503", "/to-file", "/missing", "/private/page", "/ok", "/gzip", self.refused_url]
            self.send("".join('<a href="%s">x</a>' % link for link in links), "text/html")
        elif self.path == "/robots.txt":
            self.send("User-agent: *\nDisallow: /private/\n", "text/plain")
        elif self.path == "/always-503":
            self.send("busy", "text/plain", status=503, headers=[("Retry-After", "1")])
        elif self.path == "/to-file":
            self.send("", "text/plain", status=302, headers=[("Location", "file:///etc/passwd")])
        elif self.path == "/ok":
            self.send("<p>fine</p>", "text/html")
        elif self.path == "/gzip":
            self.send(gzip.compress(b"<p>squeezed</p>" * 100), "text/html", headers=[("Content-Encoding", "gzip")])
        else:
            self.send("no such page", "text/plain", status=404)


def test_failures_are_bounded_and_recorded(crawl: Crawl) -> None:
    FailingSite.hits = {}
    FailingSite.refused_url = "http://127.0.0.1:%d/" % unused_port()
    site = LocalServer(FailingSite).start()
    try:
        node = crawl.worker(concurrency=4)
        node.wait_ready()
        crawl.start(site.url + "/", "--option", "retries=2", "--option", "retry_delay=0.1")
        status = crawl.wait_finished()
    finally:
        site.close()
    states = crawl.state.page_states()
    reasons = crawl.state.reasons()
    base = site.url
    expected = {
        base + "/": ("done", None, 1),
        base + "/ok": ("done", None, 1),
        base + "/gzip": ("done", None, 1),
        base + "/missing": ("done", None, 1),
        base + "/always-503": ("failed", "status 503 (after 3 attempts)", 3),
        base + "/to-file": ("failed", "dead: scheme", 1),
        base + "/private/page": ("skipped", "robots.txt", 0),
        FailingSite.refused_url: ("failed", "dead: refused (after 3 attempts)", None),
    }
    for url, (state, reason, hits) in expected.items():
        assert (url, states[url], reasons.get(url)) == (url, state, reason)
        if hits is not None:
            assert len(FailingSite.hits.get(url[len(base):], [])) == hits, url
    assert len(states) == len(expected)
    # Retry-After: 1 is honoured between the attempts.
    times = FailingSite.hits["/always-503"]
    assert all(later - earlier >= 0.95 for earlier, later in zip(times, times[1:]))
    assert len(FailingSite.hits["/robots.txt"]) == 1
    assert (status.counts["done"], status.counts["failed"], status.counts["skipped"]) == (4, 3, 1)
    assert sorted(crawl.archived()) == [base + "/", base + "/gzip", base + "/missing", base + "/ok"]
    # The archived headers describe the decoded body kept; the 404 keeps its status.
    records = {uri: (body, http) for _, kind, uri, body, http in crawl.records() if kind == "response"}
    body, http = records[base + "/gzip"]
    assert body == b"<p>squeezed</p>" * 100
    assert (http.get_header("Content-Encoding"), http.get_header("Content-Length")) == (None, str(len(body)))
    assert (http.protocol, http.get_statuscode()) == ("HTTP/1.0", "200")
    assert records[base + "/missing"][1].statusline == "404 Not Found"


@pytest.mark.parametrize("command, store", [("worker", "broker"), ("start", "broker"), ("worker", "state"),
                                            ("start", "state"), ("status", "state")])
def test_unreachable_store_stops_promptly(crawl: Crawl, command: str, store: str) -> None:
    port = unused_port()
    broker = "amqp://guest:guest@127.0.0.1:%d//" % port if store == "broker" else crawl.broker
    state = "redis://127.0.0.1:%d/0" % port if store == "state" else crawl.state_url
    args = ["--state", state, "--name", crawl.name]
    if command != "status":
        args += ["--broker", broker]
    if command == "worker":
        args += ["--out", os.path.join(crawl.folder, "out")]
    if command == "start":
        args += ["--start", "http://127.0.0.1:1/"]
    began = time.monotonic()
    done = crawl_cli(command, *args, timeout=30)
    assert done.returncode == 1
    if store == "broker":
        assert done.stderr == "tarv.crawl: broker amqp://guest:***@127.0.0.1:%d// unreachable: " \
                              "[Errno 111] Connection refused\n" % port
    else:
        assert done.stderr == "tarv.crawl: state store redis://127.0.0.1:%d/0 unreachable: Error 111 " \
                              "connecting to 127.0.0.1:%d. Connection refused.\n" % (port, port)
    assert time.monotonic() - began < 30  # the liveness bound
    assert crawl.state.settings() is None
    assert not os.path.exists(os.path.join(crawl.folder, "out"))


def test_status_of_an_unknown_crawl(crawl: Crawl) -> None:
    done = crawl_cli("status", "--state", crawl.state_url, "--name", crawl.name)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "tarv.crawl: no crawl %r in the state store %s\n" % (crawl.name, crawl.state_url)


@pytest.mark.parametrize("url", ["ftp://example.com/", "file:///etc/passwd", "example.com", "http://"])
def test_start_url_refused_before_anything_is_queued(crawl: Crawl, url: str) -> None:
    done = crawl_cli("start", "--broker", crawl.broker, "--state", crawl.state_url, "--name", crawl.name,
                     "--start", url)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "tarv.crawl: start URL must be http:// or https:// with a host, not %r\n" % url
    assert crawl.state.status().counts["admitted"] == 0 and crawl.state.settings() is None
    from kombu import Connection
    from amqp.exceptions import NotFound
    with Connection(crawl.broker) as connection:
        with pytest.raises(NotFound):
            connection.channel().queue_declare("tarv.crawl.%s.fetch" % crawl.name, passive=True)


def test_worker_without_its_server_does_not_start(crawl: Crawl) -> None:
    done = crawl_cli("worker", "--broker", crawl.broker, "--state", crawl.state_url, "--name", crawl.name,
                     "--out", os.path.join(crawl.folder, "out"), env={"TARV_BROWSER_SERVER": "/bin/false"})
    assert done.returncode == 1
    assert done.stderr == "tarv.crawl: browser-server --engine fetch did not start (exit status 1): " \
                          "it printed nothing\n"
    assert crawl.state.status().workers == []


def test_second_start_of_a_crawl_is_refused(slow_site: Callable[..., SlowSite], crawl: Crawl) -> None:
    site = slow_site(3, 0)
    crawl.start(site.url(0), "--max-pages", "2")
    again = crawl_cli("start", "--broker", crawl.broker, "--state", crawl.state_url, "--name", crawl.name,
                      "--start", site.url(0))
    assert again.returncode == 1
    assert again.stderr == "tarv.crawl: crawl %r already exists in the state store (choose another --name)\n" \
        % crawl.name
    assert crawl.state.status().counts["admitted"] == 1


def test_page_fetched_twice_is_recorded_once_and_its_duplicate_counted(slow_site: Callable[..., SlowSite],
                                                                       crawl: Crawl) -> None:
    """A worker wrote a page and died before marking it done: the next
    delivery takes the page over, archives it again and counts the duplicate."""
    import tarv
    from tarv.crawl import app
    from tarv.crawl.state import State
    from tarv.crawl.warc import WarcOutput, page_records
    from tarv.server import Keeper

    site = slow_site(3, 0)
    with Keeper("fetch") as keeper:
        server = keeper.ready()
        url = site.url(0)
        crawl.start(url, "--max-pages", "1", "--option", "robots=false")
        state = State(crawl.state_url, crawl.name)
        ghost = WarcOutput(os.path.join(crawl.folder, "ghost"), "ghost")
        try:
            for worker in ("ghost-1", "node-1"):
                state.register_worker(worker, {})
            state.worker_gone("ghost-1")
            assert state.begin(url, "ghost-1", False) == ("begin", "")
            ghost.write(page_records(url, tarv.fetch(url, server=server)))
            assert state.record(url, "ghost-1") == (1, [])
        finally:
            ghost.close()
        app.configure(crawl.broker, app.queue_name(crawl.name, "fetch"), 3600.0)
        output = WarcOutput(os.path.join(crawl.folder, "node"), "node")
        node = app.Node(crawl.name, "fetch", "node-1", keeper, state, output)
        try:
            assert app.run_page(node, url, 0, 0) == "done"
            assert app.run_page(node, url, 0, 0) == "finished"  # one more delivery: nothing done
        finally:
            output.close()
            state.close()
    status = crawl.state.status()
    assert {key: status.counts[key] for key in ("admitted", "done", "written", "duplicates", "running")} == {
        "admitted": 1, "done": 1, "written": 2, "duplicates": 1, "running": 0}
    assert crawl.state.records() == {url: 2}
    assert crawl.archived() == {url: 2}
    assert [(w.worker, w.alive, w.counts["done"], w.counts["written"], w.counts["duplicates"])
            for w in status.workers] == [("ghost-1", False, 0, 1, 0), ("node-1", True, 1, 1, 1)]


def test_redis_broker_and_follow(slow_site: Callable[..., SlowSite], crawl: Crawl, redis_url: str) -> None:
    """Redis as the broker too; `start --wait` follows the crawl to its report."""
    crawl.broker = redis_url.rsplit("/", 1)[0] + "/1"
    site = slow_site(40, 0)
    node = crawl.worker(concurrency=4, extra=("--visibility-timeout", "600"))
    node.wait_ready()
    done = crawl_cli("start", "--broker", crawl.broker, "--state", crawl.state_url, "--name", crawl.name,
                     "--start", site.url(0), "--wait", "--interval", "0.2", timeout=CRAWL_LIMIT)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "crawl %s started at %s (fetch, queue tarv.crawl.%s.fetch)" % (
        crawl.name, site.url(0), crawl.name)
    assert lines[-2] == ("crawl %s: 40 done, 0 queued, 0 in flight, 0 failed, 0 skipped; 40 pages written "
                         "(0 duplicates); finished" % crawl.name)
    assert lines[-1].startswith("  worker ") and lines[-1].endswith(
        "40 done, 0 in flight, 0 failed, 0 skipped, 40 written (0 duplicates)")
    assert sorted(crawl.archived()) == sorted(site.urls())
    assert node.stop() == 0


@pytest.mark.skipif(not any(os.path.exists(p) for p in ("/usr/lib/chromium/chromium", "/usr/bin/chromium")),
                    reason="Chromium is not installed")
def test_render_crawl_archives_dom_details_and_snapshot(slow_site: Callable[..., SlowSite], crawl: Crawl) -> None:
    site = slow_site(4, 0)
    node = crawl.worker(concurrency=2, engine="render")
    node.wait_ready()
    crawl.start(site.url(0), "--option", "snapshot=true", engine="render")
    status = crawl.wait_finished()
    assert (status.counts["done"], status.counts["failed"]) == (4, 0)
    records = crawl.records()
    assert node.stop() == 0
    by_type: Dict[str, Dict[str, List[bytes]]] = {}
    for _, rec_type, uri, payload, _ in records:
        by_type.setdefault(rec_type, {}).setdefault(uri, []).append(payload)
    assert sorted(by_type) == ["metadata", "resource", "warcinfo"]
    assert sorted(by_type["metadata"]) == sorted(site.urls())
    for n, url in enumerate(site.urls()):
        dom, png = sorted(by_type["resource"][url], key=lambda payload: payload.startswith(b"\x89PNG"))
        assert "<h1>Page %d</h1>" % n in dom.decode("utf-8")
        assert png.startswith(b"\x89PNG\r\n\x1a\n")
        details = json.loads(by_type["metadata"][url][0])
        assert (details["status"], details["url"], details["engine"]) == (200, url, "render")


@pytest.mark.parametrize("options, pages", [
    (["--max-pages", "5"], 5),
    (["--option", "max_depth=1"], 11),   # the start page and its 10 links
    (["--option", "max_depth=0"], 1),
])
def test_page_and_depth_limits(slow_site: Callable[..., SlowSite], crawl: Crawl, options: List[str],
                               pages: int) -> None:
    site = slow_site(50, 0)
    node = crawl.worker(concurrency=4)
    node.wait_ready()
    crawl.start(site.url(0), *options)
    status = crawl.wait_finished()
    assert (status.counts["admitted"], status.counts["done"]) == (pages, pages)
    assert len(crawl.archived()) == pages
    assert node.stop() == 0


class PoliteSite(RoutingHandler):
    """Page n links to the three after it, up to PAGES; each answer takes 0.1 s."""
    PAGES = 12
    lock = threading.Lock()
    times: List[float] = []
    in_flight = 0
    most = 0

    def route(self, body: bytes) -> None:
        if self.path == "/robots.txt":
            self.send("User-agent: *\nAllow: /\n", "text/plain")
            return
        cls = PoliteSite
        with cls.lock:
            cls.times.append(time.monotonic())
            cls.in_flight += 1
            cls.most = max(cls.most, cls.in_flight)
        try:
            time.sleep(0.1)
            n = int(self.path.rsplit("/", 1)[1])
            links = "".join('<a href="/p/%d">x</a>' % k for k in range(n + 1, min(n + 4, cls.PAGES)))
            self.send(links, "text/html")
        finally:
            with cls.lock:
                cls.in_flight -= 1


@pytest.mark.parametrize("option", ["host_concurrency=2", "host_delay=0.3"])
def test_politeness_is_shared_by_all_nodes(crawl: Crawl, option: str) -> None:
    PoliteSite.times, PoliteSite.in_flight, PoliteSite.most = [], 0, 0
    site = LocalServer(PoliteSite).start()
    try:
        nodes = [crawl.worker(concurrency=4), crawl.worker(concurrency=4)]
        for node in nodes:
            node.wait_ready()
        crawl.start(site.url + "/p/0", "--option", option)
        status = crawl.wait_finished()
        assert crawl.stop_workers() == [0, 0]
    finally:
        site.close()
    assert status.counts["done"] == PoliteSite.PAGES
    if option == "host_concurrency=2":
        assert 1 <= PoliteSite.most <= 2
    else:
        # Turns are reserved 0.3 s apart; arrivals jitter with the network,
        # so the whole span is what is checked (without the delay it is ~0.5 s).
        times = PoliteSite.times
        assert len(times) == PoliteSite.PAGES
        assert times[-1] - times[0] >= (PoliteSite.PAGES - 1) * 0.3 * 0.75
