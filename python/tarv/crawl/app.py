"""The Celery application and its one task: a page through the node's server.

Delivery is at least once: a message is acknowledged only after its task
ran (late acknowledgement, one message reserved per slot), and a message
whose worker went away goes back to the queue. A page's task is therefore
idempotent: the state decides whether the page still needs work, and a page
fetched twice is counted once, its second record counted as a duplicate."""
from __future__ import annotations

import email.utils
import html
import logging
import random
import re
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Set
from urllib.robotparser import RobotFileParser

from celery import Celery, bootsteps  # type: ignore[import-untyped]

from .. import api
from ..errors import BridgeError, DeadResult, Refused, ServerGone, Timeout
from ..options import keep_for
from ..page import Page
from ..server import Keeper
from .links import extract, host_of, origin
from .crawl_settings import Settings
from .state import Lease, State
from .warc import WarcOutput, page_records

log = logging.getLogger("tarv.crawl")

TASK_NAME = "tarv.crawl.page"
# Dead results that no retry mends: the page is failed at once.
PERMANENT = frozenset({"too-large", "scheme", "bad-url", "bad-option", "redirects", "script", "tls"})
# Statuses worth another attempt later.
RETRY_STATUSES = frozenset({408, 429, 500, 502, 503, 504, 522, 524})
# How long a task waits in its slot for its host's turn before it gives the slot back.
HOST_WAIT = 2.0
REQUEUE_DELAY = 1.0
# A page another live worker runs comes back after this long.
BUSY_DELAY = 2.0
ROBOTS_AGENT = "tarv"
# Times a page is sent again when the state store cannot be reached.
INFRA_RETRIES = 60

app = Celery("tarv.crawl", set_as_current=False)


class _Waker(bootsteps.StartStopStep):  # type: ignore[misc]
    """Wakes the worker's event loop twice a second: with nothing scheduled
    it sleeps up to 10 s, and a warm shutdown would wait for that."""

    requires = {"celery.worker.components:Hub"}

    def start(self, worker: Any) -> None:
        hub = getattr(worker, "hub", None)
        if hub is not None:
            hub.call_repeatedly(0.5, _nothing)


def _nothing() -> None:
    pass


app.steps["worker"].add(_Waker)


def queue_name(name: str, engine: str) -> str:
    return "tarv.crawl.%s.%s" % (name, engine)


def configure(broker: str, queue: str, visibility_timeout: float, threads: int = 8) -> None:
    """At-least-once delivery on RabbitMQ or Redis; `threads`: how many
    threads publish at once (each task sends the links it found)."""
    app.conf.update(
        broker_url=broker,
        broker_pool_limit=max(10, threads + 2),
        broker_connection_timeout=4.0,
        broker_connection_retry_on_startup=False,
        broker_transport_options={"visibility_timeout": visibility_timeout},
        task_default_queue=queue,
        task_acks_late=True,
        task_reject_on_worker_lost=True,
        task_acks_on_failure_or_timeout=True,
        worker_prefetch_multiplier=1,
        task_ignore_result=True,
        result_backend=None,
        worker_enable_remote_control=False,
        worker_send_task_events=False,
        task_send_sent_event=False,
        worker_hijack_root_logger=False,
        worker_redirect_stdouts=False,
        task_serializer="json",
        accept_content=["json"],
    )


def send_page(name: str, url: str, depth: int, attempt: int = 0, countdown: float = 0.0) -> None:
    queue = app.conf.task_default_queue
    app.send_task(TASK_NAME, args=[name, url, depth, attempt], queue=queue,
                  countdown=countdown if countdown > 0 else None)


@dataclass
class Node:
    """What a worker process holds: the keeper of its server, the state, its output."""

    name: str
    engine: str
    worker: str
    keeper: Keeper
    state: State
    output: WarcOutput
    _settings: Optional[Settings] = None
    _robots: Dict[str, Optional[RobotFileParser]] = field(default_factory=dict)
    _lock: threading.Lock = field(default_factory=threading.Lock)
    # Pages this process works on now.
    active: Set[str] = field(default_factory=set)

    def settings(self) -> Optional[Settings]:
        if self._settings is None:
            self._settings = self.state.settings()
        return self._settings

    def get(self, url: str, settings: Settings, snapshot: Optional[bool] = None) -> Page:
        """One page through the node's server. ServerGone when the server
        went away, once another was started in its place."""
        keep = keep_for(settings.timeout)
        server = self.keeper.ready()
        try:
            if self.engine == "render":
                return api.render(url, server=server, keep=keep,
                                  snapshot=settings.snapshot if snapshot is None else snapshot)
            return api.fetch(url, server=server, keep=keep)
        except ServerGone:
            self.keeper.restart(server.pid)
            raise

    # robots.txt, fetched once per site by whichever node asks first.
    def allowed(self, url: str, settings: Settings) -> bool:
        if not settings.robots:
            return True
        site = origin(url)
        with self._lock:
            known = site in self._robots
            parser = self._robots.get(site)
        if not known:
            parser = self._load_robots(site, settings)
            with self._lock:
                self._robots[site] = parser
        return parser is None or parser.can_fetch(ROBOTS_AGENT, url)

    def _load_robots(self, site: str, settings: Settings) -> Optional[RobotFileParser]:
        deadline = time.monotonic() + settings.timeout * 2 + 30
        text = self.state.robots(site)
        while text is None:
            if self.state.claim_robots(site, self.worker, int(settings.timeout * 2) + 10):
                text = self._fetch_robots(site, settings)
                self.state.store_robots(site, text)
                break
            if time.monotonic() > deadline:
                log.warning("robots.txt of %s did not come: everything allowed", site)
                return None
            time.sleep(0.1)
            text = self.state.robots(site)
        if not text.strip():
            return None
        parser = RobotFileParser()
        parser.parse(text.splitlines())
        return parser

    def _fetch_robots(self, site: str, settings: Settings) -> str:
        """The rules of robots.txt; "" (everything allowed) when it is
        missing or cannot be read, as Scrapy does."""
        try:
            page = self.get(site + "/robots.txt", settings, snapshot=False)
        except BridgeError as error:
            log.warning("robots.txt of %s not read (%s): everything allowed", site, error)
            return ""
        if not 200 <= page.status < 300:
            return ""
        if page.rendered:  # Chromium shows a text file inside <pre>
            found = re.search(r"<pre[^>]*>(.*?)</pre>", page.text, re.S)
            return html.unescape(found.group(1)) if found else ""
        return page.text


node: Optional[Node] = None


def retry_after(page: Page) -> float:
    """Seconds a Retry-After header asks for (0 when there is none)."""
    value = (page.header("Retry-After") or "").strip()
    if not value:
        return 0.0
    if value.isdigit():
        return float(value)
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return 0.0
    return max(0.0, float(when.timestamp()) - time.time())


def backoff(settings: Settings, attempt: int, asked: float = 0.0) -> float:
    base = settings.retry_delay * (2.0 ** attempt) * (1 + random.random() * 0.25)
    return min(settings.retry_delay_max, max(base, asked))


@app.task(name=TASK_NAME, bind=True, acks_late=True, reject_on_worker_lost=True)  # type: ignore[untyped-decorator]
def crawl_page(self: Any, name: str, url: str, depth: int, attempt: int = 0) -> str:
    """One page; returns what became of it (for the worker's log)."""
    assert node is not None, "tarv.crawl tasks run in `python -m tarv.crawl worker`"
    if name != node.name:
        log.error("a task of crawl %r reached a worker of crawl %r: dropped", name, node.name)
        return "other-crawl"
    try:
        return run_page(node, url, depth, attempt)
    except Exception as error:  # the state store failed us: the broker keeps the page
        log.error("%s: %s; sent again", url, error)
        raise self.retry(exc=error, countdown=5.0, max_retries=INFRA_RETRIES)


def run_page(node: Node, url: str, depth: int, attempt: int) -> str:
    state = node.state
    settings = node.settings()
    if settings is None:
        log.error("crawl %r has no settings in the state: %s dropped", node.name, url)
        return "unknown"
    lease = Lease(host_of(url), "%s:%s:%s" % (node.worker, threading.get_ident(), url),
                  settings.host_concurrency, settings.timeout * 2 + 30)
    deadline = time.monotonic() + HOST_WAIT
    try:
        while True:
            with node._lock:
                mine = url in node.active
            verdict, detail = state.begin_leased(url, node.worker, mine, lease)
            if verdict != "host-busy":
                break
            if time.monotonic() > deadline:
                send_page(node.name, url, depth, attempt, countdown=REQUEUE_DELAY)
                return "host-busy"
            time.sleep(0.02 + random.random() * 0.03)
        if verdict == "finished":
            return "finished"
        if verdict == "unknown":
            log.error("%s is not in the crawl's state: dropped", url)
            return "unknown"
        if verdict == "busy":
            send_page(node.name, url, depth, attempt, countdown=BUSY_DELAY)
            return "busy"
        if verdict == "takeover":
            log.warning("%s taken over from worker %s, which is gone", url, detail)
            # Children the lost worker admitted may never have been sent.
            for child in state.pending(url):
                send_page(node.name, child, depth + 1)
        with node._lock:
            node.active.add(url)
        try:
            return _work(node, settings, url, depth, attempt, lease)
        except Exception as error:  # a page must not stay running after a failure of ours
            log.exception("%s: %s", url, error)
            return _again(node, settings, url, depth, attempt, lease, "error: %s" % error)
        finally:
            with node._lock:
                node.active.discard(url)
    finally:
        state.release(lease)


def _work(node: Node, settings: Settings, url: str, depth: int, attempt: int, lease: Lease) -> str:
    state = node.state
    if not node.allowed(url, settings):
        state.finish(url, node.worker, "skipped", "robots.txt", lease)
        return "skipped"
    if settings.host_delay > 0:
        wait = state.host_wait(lease.host, settings.host_delay)
        if wait > 0:
            time.sleep(wait)
    try:
        page = node.get(url, settings)
    except DeadResult as error:
        reason = getattr(error, "reason", "") or "dead"
        if reason in PERMANENT:
            state.finish(url, node.worker, "failed", "dead: %s" % reason, lease)
            return "failed"
        return _again(node, settings, url, depth, attempt, lease, "dead: %s" % reason)
    except Timeout:
        return _again(node, settings, url, depth, attempt, lease, "timeout")
    except ServerGone:
        # Not the page's fault: sent again without counting an attempt.
        send_page(node.name, url, depth, attempt, countdown=REQUEUE_DELAY)
        state.requeue(url, node.worker, lease)
        return "requeued"
    except Refused as error:
        return _again(node, settings, url, depth, attempt, lease, "refused by the bridge: %s" % error)
    if page.status in RETRY_STATUSES:
        return _again(node, settings, url, depth, attempt, lease, "status %d" % page.status, retry_after(page))
    links: List[str] = []
    if 200 <= page.status < 300 and (settings.max_depth < 0 or depth < settings.max_depth) and _html(page):
        links = extract(page.url or url, page.text, settings.same_host)
        if settings.same_host:
            here = host_of(url)
            links = [link for link in links if host_of(link) == here]
    records = page_records(url, page, snapshot=settings.snapshot)
    # Written, then at once counted (a kill in between leaves an uncounted
    # record), with its links admitted and noted as its pending children
    # before they are sent.
    node.output.write(records)
    _, new = state.record(url, node.worker, links, settings.max_pages)
    for child in new:
        send_page(node.name, child, depth + 1)
    state.finish(url, node.worker, "done", "", lease, children_sent=bool(links))
    return "done"


def _html(page: Page) -> bool:
    if page.rendered:
        return True
    kind = (page.header("Content-Type") or "").lower()
    return not kind or "html" in kind


def _again(node: Node, settings: Settings, url: str, depth: int, attempt: int, lease: Lease, reason: str,
           asked: float = 0.0) -> str:
    """Another attempt later, or failed when the attempts are spent."""
    if attempt >= settings.retries:
        node.state.finish(url, node.worker, "failed", "%s (after %d attempts)" % (reason, attempt + 1), lease)
        return "failed"
    delay = backoff(settings, attempt, asked)
    log.info("%s: %s; again in %.1f s", url, reason, delay)
    # Sent before the page goes back to queued: a worker killed in between
    # leaves the page running under a dead owner, which the next delivery takes over.
    send_page(node.name, url, depth, attempt + 1, countdown=delay)
    node.state.requeue(url, node.worker, lease)
    return "retry"

