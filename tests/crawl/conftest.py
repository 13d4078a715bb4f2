"""Fixtures of the crawl's suite: a Redis of the run's own on a free port,
the machine's RabbitMQ (or TARV_CRAWL_TEST_BROKER) with queue names unique
to each test, and worker processes that are stopped and checked at the end."""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from collections import Counter
from typing import Callable, Dict, Iterator, List, Optional, Tuple

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))  # what the suites share

# The client looks whether its server is still there every half second.
os.environ.setdefault("TARV_TEST_TIME_LIMITS", "slice=500,slices=600")

from local_http import unused_port  # noqa: E402
from slow_site import SlowSite  # noqa: E402
from tarv.crawl.state import State  # noqa: E402
# What a server left in /dev/shm, and whether its process runs (the suite's tests import them from here).
from tarv.server import named_objects as leftovers  # noqa: E402
from tarv.server import process_exists  # noqa: E402
from warcio.archiveiterator import ArchiveIterator  # noqa: E402

BROKER = os.environ.get("TARV_CRAWL_TEST_BROKER", "amqp://guest:guest@127.0.0.1:5672//")
# Liveness bounds, generous: the machine is shared.
START_LIMIT = 120.0
CRAWL_LIMIT = 300.0
STOP_LIMIT = 60.0


def wait_for(check, limit: float, what: str, step: float = 0.05):  # type: ignore[no-untyped-def]
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %.0f s" % (what, limit))
        time.sleep(step)


def crawl_cli(*args: str, timeout: float = 60.0, env: Optional[Dict[str, str]] = None
              ) -> "subprocess.CompletedProcess[str]":
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([sys.executable, "-m", "tarv.crawl", *args], capture_output=True, text=True,
                          timeout=timeout, env=full)


@pytest.fixture(scope="session")
def redis_url() -> Iterator[str]:
    """A Redis of this run's own on a free loopback port, gone at the end."""
    binary = shutil.which("redis-server") or "/usr/bin/redis-server"
    port = unused_port()
    folder = tempfile.mkdtemp(prefix="tarv-crawl-redis-")
    process = subprocess.Popen([binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                                "no", "--dir", folder, "--daemonize", "no"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    url = "redis://127.0.0.1:%d/0" % port
    try:
        import redis
        client = redis.Redis.from_url(url, socket_connect_timeout=1)

        def up() -> bool:
            try:
                return bool(client.ping())
            except redis.RedisError:
                return False
        wait_for(up, 30, "redis-server on port %d" % port)
        client.close()
        yield url
    finally:
        process.terminate()
        process.wait(30)
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def slow_site() -> Iterator[Callable[..., SlowSite]]:
    """Starts SlowSite(pages, delay) sites, closed after the test's workers
    stopped (their servers keep connections to the site open); request it
    before `crawl`."""
    sites: List[SlowSite] = []

    def make(pages: int, delay: float = 0.0) -> SlowSite:
        site = SlowSite(pages=pages, delay=delay).__enter__()
        sites.append(site)
        return site
    try:
        yield make
    finally:
        for site in sites:
            site.__exit__(None, None, None)


@pytest.fixture
def crawl(redis_url: str) -> Iterator["Crawl"]:
    """A crawl name unique to the test; its state and queues removed at the end."""
    name = "t-%s" % uuid.uuid4().hex[:12]
    crawl = Crawl(name, BROKER, redis_url)
    try:
        yield crawl
    finally:
        crawl.close()


class Worker:
    """`python -m tarv.crawl worker` as a child process."""

    def __init__(self, crawl: "Crawl", out: str, concurrency: int, engine: str = "fetch",
                 extra: Tuple[str, ...] = ()) -> None:
        self.out = out
        self.concurrency = concurrency
        self.log_path = out + ".log"
        self._log = open(self.log_path, "w+")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tarv.crawl", "worker", "--broker", crawl.broker, "--state", crawl.state_url,
             "--name", crawl.name, "--out", out, "--engine", engine, "--concurrency", str(concurrency), *extra],
            stdout=self._log, stderr=subprocess.STDOUT, text=True)
        self.pid = self.process.pid
        self.server_pid = 0
        self.terminated = False

    def output(self) -> str:
        with open(self.log_path) as f:
            return f.read()

    def wait_ready(self) -> None:
        def ready() -> bool:
            if self.process.poll() is not None:
                raise AssertionError("worker ended (status %s): %s" % (self.process.returncode, self.output()))
            return " ready\n" in self.output()
        wait_for(ready, START_LIMIT, "worker ready")
        first = self.output().splitlines()[0]
        self.server_pid = int(first.split(" server ", 1)[1].split(",", 1)[0])

    def kill(self) -> None:
        self.process.kill()
        self.process.wait(STOP_LIMIT)

    def terminate(self) -> None:
        """One SIGTERM (Celery's warm shutdown; a second one would be a cold one)."""
        if self.process.poll() is None and not self.terminated:
            self.terminated = True
            self.process.send_signal(signal.SIGTERM)

    def stop(self) -> int:
        """SIGTERM, then the checks that nothing of it is left."""
        if self.process.poll() is None:
            self.terminate()
            try:
                self.process.wait(STOP_LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError("worker did not stop on SIGTERM: %s" % self.output())
        self._log.close()
        if self.server_pid:
            wait_for(lambda: not process_exists(self.server_pid), STOP_LIMIT, "browser-server ends")
        return self.process.returncode


class Crawl:
    def __init__(self, name: str, broker: str, state_url: str) -> None:
        self.name = name
        self.broker = broker
        self.state_url = state_url
        self.state = State(state_url, name)
        self.folder = tempfile.mkdtemp(prefix="tarv-crawl-%s-" % name)
        self.workers: List[Worker] = []

    def worker(self, concurrency: int = 8, engine: str = "fetch", extra: Tuple[str, ...] = ()) -> Worker:
        worker = Worker(self, os.path.join(self.folder, "node%d" % len(self.workers)), concurrency, engine, extra)
        self.workers.append(worker)
        return worker

    def start(self, url: str, *options: str, engine: str = "fetch") -> None:
        done = crawl_cli("start", "--broker", self.broker, "--state", self.state_url, "--name", self.name,
                         "--start", url, "--engine", engine, *options)
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""

    def wait_finished(self, limit: float = CRAWL_LIMIT):  # type: ignore[no-untyped-def]
        def finished():  # type: ignore[no-untyped-def]
            for worker in self.workers:
                if worker.process.poll() is not None and worker.process.returncode not in (0, -9):
                    raise AssertionError("worker ended: %s" % worker.output())
            status = self.state.status()
            return status if status.finished else None
        return wait_for(finished, limit, "crawl %s finished" % self.name, step=0.2)

    def records(self) -> List[Tuple[str, str, str, bytes, object]]:
        """(file, record type, target URI, payload, http headers) of every record written."""
        found = []
        for root, _, files in os.walk(self.folder):
            for name in sorted(files):
                if name.endswith(".warc.gz"):
                    path = os.path.join(root, name)
                    with open(path, "rb") as f:
                        for record in ArchiveIterator(f):
                            found.append((path, record.rec_type, record.rec_headers.get_header("WARC-Target-URI"),
                                          record.content_stream().read(), record.http_headers))
        return found

    def archived(self, kind: str = "response") -> "Counter[str]":
        return Counter(uri for _, rec_type, uri, _, _ in self.records() if rec_type == kind)

    def stop_workers(self) -> List[int]:
        """Stops every worker (all told at once); their exit statuses."""
        for worker in self.workers:
            worker.terminate()
        return [worker.stop() for worker in self.workers]

    def close(self) -> None:
        problems = []
        for worker in self.workers:
            worker.terminate()
        for worker in self.workers:
            try:
                worker.stop()
            except AssertionError as error:
                problems.append(str(error))
            if worker.server_pid and leftovers(worker.server_pid):
                problems.append("left in /dev/shm: %s" % leftovers(worker.server_pid))
        cleared = crawl_cli("clear", "--state", self.state_url, "--broker", self.broker, "--name", self.name)
        if cleared.returncode != 0:
            problems.append(cleared.stderr)
        self.state.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        assert not problems, problems
