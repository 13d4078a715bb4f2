"""The crawl's shared state in Redis: settings, the frontier's page states
(the seen-set), the counts, the workers, and the politeness of each host.

Every change of a page's state is one Lua script (lua/*.lua), so that two
nodes never both move the same page, and a page is counted once whatever the
deliveries.
Keys start with "tarv:crawl:NAME:".

Page states: queued (admitted, its task sent or about to be), running (a
worker took it; `owner` names the worker), done, failed (`reasons` says
why), skipped (robots.txt disallows it)."""
from __future__ import annotations

import re
import socket
import time
from dataclasses import dataclass, field
from importlib import resources
from typing import Any, Dict, List, Optional, Sequence, Tuple

import redis

from ..errors import CrawlError, Unreachable
from .crawl_settings import Settings

FINISHED = ("done", "failed", "skipped")
COUNTS = ("admitted", "queued", "running", "done", "failed", "skipped", "written", "duplicates")
WORKER_COUNTS = ("running", "done", "failed", "skipped", "written", "duplicates")
# A worker's liveness key lives this long unless refreshed (every third of it).
ALIVE_SECONDS = 6
CONNECT_TIMEOUT = 4.0

# The scripts, in lua/ beside this file; "-- include: NAME.lua" lines take
# the text of that file (steps two scripts share).
SCRIPTS = ("admit", "begin", "begin_leased", "requeue", "finish", "record", "next_slot")
_INCLUDE = re.compile(r"^-- include: (\w+)\.lua$", re.M)


def script(name: str) -> str:
    """The text of the Lua script lua/NAME.lua, its steps included."""
    text = resources.files("tarv.crawl").joinpath("lua").joinpath(name + ".lua").read_text(encoding="utf-8")
    return _INCLUDE.sub(lambda found: script(found.group(1)).rstrip("\n"), text)


def _text(value: Any) -> str:
    return value.decode("utf-8", "surrogateescape") if isinstance(value, bytes) else str(value)


def describe(url: str) -> str:
    """A Redis URL without its password, to name it in errors."""
    scheme, sep, rest = url.partition("://")
    if sep and "@" in rest:
        credentials, _, host = rest.rpartition("@")
        user = credentials.partition(":")[0]
        return "%s://%s%s@%s" % (scheme, user, ":***" if ":" in credentials else "", host)
    return url


@dataclass
class Lease:
    """A page's share of its host's cap on pages in flight."""
    host: str
    token: str
    cap: int
    seconds: float
    held: bool = False


@dataclass
class WorkerStatus:
    worker: str
    alive: bool
    counts: Dict[str, int] = field(default_factory=dict)
    info: Dict[str, str] = field(default_factory=dict)


@dataclass
class Status:
    counts: Dict[str, int]
    workers: List[WorkerStatus]
    settings: Optional[Settings]
    # When the crawl was seeded (seconds since the epoch; 0 when unknown).
    started: float = 0.0

    @property
    def finished(self) -> bool:
        return self.counts["admitted"] > 0 and self.counts["queued"] == 0 and self.counts["running"] == 0


class State:
    """One crawl's state in the Redis at `url`."""

    def __init__(self, url: str, name: str) -> None:
        self.url = url
        self.name = name
        self.prefix = "tarv:crawl:%s:" % name
        try:
            self.redis: "redis.Redis" = redis.Redis.from_url(
                url, socket_connect_timeout=CONNECT_TIMEOUT, socket_timeout=30.0, health_check_interval=30)
        except ValueError as error:
            raise CrawlError("state store URL %r is not a Redis URL: %s" % (describe(url), error)) from None
        scripts = {name: self.redis.register_script(script(name)) for name in SCRIPTS}
        self._admit = scripts["admit"]
        self._begin = scripts["begin"]
        self._begin_leased = scripts["begin_leased"]
        self._requeue = scripts["requeue"]
        self._finish = scripts["finish"]
        self._record = scripts["record"]
        self._next_slot = scripts["next_slot"]

    def check(self) -> None:
        """Unreachable (naming the store) unless it answers."""
        try:
            self.redis.ping()
        except (redis.RedisError, OSError) as error:
            raise Unreachable("state store %s unreachable: %s" % (describe(self.url), error)) from None

    def close(self) -> None:
        self.redis.close()

    # The crawl as a whole.
    def create(self, settings: Settings) -> None:
        """Stores the settings of a new crawl; CrawlError when the name is taken."""
        if not self.redis.set(self.prefix + "settings", settings.to_json(), nx=True):
            raise CrawlError("crawl %r already exists in the state store (choose another --name)" % self.name)
        self.redis.set(self.prefix + "started", repr(time.time()))

    def settings(self) -> Optional[Settings]:
        text = self.redis.get(self.prefix + "settings")
        return Settings.from_json(_text(text)) if text is not None else None

    def delete(self) -> int:
        """Removes every key of this crawl; returns how many there were."""
        keys = list(self.redis.scan_iter(match=self.prefix + "*", count=1000))
        for start in range(0, len(keys), 500):
            self.redis.delete(*keys[start:start + 500])
        return len(keys)

    def status(self) -> Status:
        counts = {key: int(value) for key, value in
                  ((_text(k), v) for k, v in self.redis.hgetall(self.prefix + "counts").items())}
        workers = []
        for raw in sorted(self.redis.smembers(self.prefix + "workers")):
            worker = _text(raw)
            fields = {_text(k): _text(v) for k, v in self.redis.hgetall(self.prefix + "worker:" + worker).items()}
            alive = bool(self.redis.exists(self.prefix + "alive:" + worker))
            numbers = {key: int(fields.pop(key, "0")) for key in WORKER_COUNTS}
            workers.append(WorkerStatus(worker, alive, numbers, fields))
        started = self.redis.get(self.prefix + "started")
        return Status({key: counts.get(key, 0) for key in COUNTS}, workers, self.settings(),
                      float(_text(started)) if started is not None else 0.0)

    def page_states(self) -> Dict[str, str]:
        return {_text(k): _text(v) for k, v in self.redis.hgetall(self.prefix + "state").items()}

    def owners(self) -> Dict[str, str]:
        """The worker of each running page."""
        return {_text(k): _text(v) for k, v in self.redis.hgetall(self.prefix + "owner").items()}

    def reasons(self) -> Dict[str, str]:
        return {_text(k): _text(v) for k, v in self.redis.hgetall(self.prefix + "reasons").items()}

    def records(self) -> Dict[str, int]:
        return {_text(k): int(v) for k, v in self.redis.hgetall(self.prefix + "records").items()}

    # Workers.
    def register_worker(self, worker: str, info: Dict[str, str]) -> None:
        pipe = self.redis.pipeline()
        pipe.sadd(self.prefix + "workers", worker)
        fields: Dict[Any, Any] = {**info, "host": socket.gethostname()}
        pipe.hset(self.prefix + "worker:" + worker, mapping=fields)
        pipe.set(self.prefix + "alive:" + worker, "1", ex=ALIVE_SECONDS)
        pipe.execute()

    def heartbeat(self, worker: str) -> None:
        self.redis.set(self.prefix + "alive:" + worker, "1", ex=ALIVE_SECONDS)

    def worker_gone(self, worker: str) -> None:
        self.redis.delete(self.prefix + "alive:" + worker)

    # Pages.
    def admit(self, urls: Sequence[str], max_pages: int, parent: str) -> List[str]:
        """Marks the URLs not seen before as queued (within the page limit) and
        notes them as the pending children of `parent`; returns them."""
        if not urls:
            return []
        found = self._admit(keys=[self.pending_key(parent)], args=[self.prefix, max_pages, *urls])
        return [_text(url) for url in found]

    def pending_key(self, parent: str) -> str:
        return self.prefix + "pending:" + parent

    def pending(self, parent: str) -> List[str]:
        """Children admitted by `parent` whose tasks were maybe never sent."""
        return sorted(_text(url) for url in self.redis.smembers(self.pending_key(parent)))

    def sent(self, parent: str) -> None:
        self.redis.delete(self.pending_key(parent))

    def page_state(self, url: str) -> Optional[str]:
        value = self.redis.hget(self.prefix + "state", url)
        return None if value is None else _text(value)

    def begin(self, url: str, worker: str, mine: bool) -> Tuple[str, str]:
        """("begin", ""), ("takeover", dead owner), ("busy", owner),
        ("finished", state) or ("unknown", ""). `mine`: whether this process
        works on the page now (else a page it owns was left by a failure)."""
        verdict, detail = self._begin(args=[self.prefix, url, worker, "1" if mine else "0"])
        return _text(verdict), _text(detail)

    def begin_leased(self, url: str, worker: str, mine: bool, lease: "Lease") -> Tuple[str, str]:
        """begin() with a lease of the host's cap taken in the same step;
        ("host-busy", "") when the cap is reached (nothing changed then)."""
        now = time.time()
        verdict, detail = self._begin_leased(
            keys=[self.prefix + "host:" + lease.host],
            args=[self.prefix, url, worker, "1" if mine else "0", lease.token, now, now + lease.seconds, lease.cap])
        lease.held = _text(verdict) in ("begin", "takeover")
        return _text(verdict), _text(detail)

    def requeue(self, url: str, worker: str, lease: Optional["Lease"] = None) -> bool:
        pipe = self.redis.pipeline(transaction=False)
        self._requeue(args=[self.prefix, url, worker], client=pipe)
        self._release(pipe, lease)
        return bool(pipe.execute()[0])

    def finish(self, url: str, worker: str, outcome: str, reason: str = "", lease: Optional["Lease"] = None,
               children_sent: bool = False) -> bool:
        """Ends a page (once); also gives its lease back and forgets its
        pending children, in the same round trip."""
        assert outcome in FINISHED
        pipe = self.redis.pipeline(transaction=False)
        if children_sent:
            pipe.delete(self.pending_key(url))
        self._finish(args=[self.prefix, url, worker, outcome, reason], client=pipe)
        self._release(pipe, lease)
        return bool(pipe.execute()[1 if children_sent else 0])

    def _release(self, pipe: Any, lease: Optional["Lease"]) -> None:
        if lease is not None and lease.held:
            pipe.zrem(self.prefix + "host:" + lease.host, lease.token)
            lease.held = False

    def record(self, url: str, worker: str, links: Sequence[str] = (), max_pages: int = 0) -> Tuple[int, List[str]]:
        """Counts a page written to the archive, and admits its links (as
        admit() does) in the same round trip: how many times the page was
        written, and the links admitted."""
        pipe = self.redis.pipeline(transaction=False)
        self._record(args=[self.prefix, url, worker], client=pipe)
        if links:
            self._admit(keys=[self.pending_key(url)], args=[self.prefix, max_pages, *links], client=pipe)
        answers = pipe.execute()
        return int(answers[0]), [_text(link) for link in (answers[1] if links else [])]

    def release(self, lease: "Lease") -> None:
        if lease.held:
            self.redis.zrem(self.prefix + "host:" + lease.host, lease.token)
            lease.held = False

    # Politeness.
    def host_wait(self, host: str, delay: float) -> float:
        """Reserves the host's next turn; returns how long to wait for it."""
        return float(_text(self._next_slot(keys=[self.prefix + "next:" + host], args=[time.time(), delay])))

    def robots(self, origin: str) -> Optional[str]:
        value = self.redis.get(self.prefix + "robots:" + origin)
        return None if value is None else _text(value)

    def claim_robots(self, origin: str, worker: str, seconds: int) -> bool:
        return bool(self.redis.set(self.prefix + "robots-claim:" + origin, worker, nx=True, ex=seconds))

    def store_robots(self, origin: str, text: str) -> None:
        self.redis.set(self.prefix + "robots:" + origin, text)
