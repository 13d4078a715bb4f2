"""The handler's threads: at most `size` daemon threads, started as needed,
that take calls one after the other from one queue.

Twisted's ThreadPool would serve, but it hands each call over through its
coordinator and per-thread queues, Python-level locks and conditions, each
taking the interpreter lock from a loop thread that is busy with the crawl:
a crawl of 3,000 local pages took 15 to 20 % longer through it. A C
SimpleQueue hands a call over with one wait. Daemon threads: one stuck in a
request cannot hold up the end of the process."""
from __future__ import annotations

import logging
import queue
import threading
import time
from typing import Any, Callable, List, Optional, Tuple

log = logging.getLogger("tarv.scrapy")

# What a thread calls, and what it calls with the outcome: (True, result) or
# (False, the exception).
_Call = Tuple[Callable[..., Any], Tuple[Any, ...], Callable[[bool, Any], None]]


class Threads:
    def __init__(self, size: int, name: str) -> None:
        self.size = size
        self.name = name
        self._calls: "queue.SimpleQueue[Optional[_Call]]" = queue.SimpleQueue()
        self._threads: List[threading.Thread] = []
        self._outstanding = 0
        self._lock = threading.Lock()

    def call(self, on_result: Callable[[bool, Any], None], fn: Callable[..., Any], *args: Any) -> None:
        """Runs fn(*args) on one of the threads, then on_result(True, its
        result) or on_result(False, what it raised), on that thread."""
        with self._lock:
            self._outstanding += 1
            if self._outstanding > len(self._threads) and len(self._threads) < self.size:
                thread = threading.Thread(target=self._work, name="%s-%d" % (self.name, len(self._threads) + 1),
                                          daemon=True)
                self._threads.append(thread)
                thread.start()
        self._calls.put((fn, args, on_result))

    def _work(self) -> None:
        while True:
            call = self._calls.get()
            if call is None:
                return
            fn, args, on_result = call
            try:
                try:
                    result = fn(*args)
                except BaseException as error:  # handed to on_result
                    on_result(False, error)
                else:
                    on_result(True, result)
            except BaseException:  # on_result itself failed: a fault of the handler
                log.exception("a request's thread failed")
            finally:
                with self._lock:
                    self._outstanding -= 1

    def stop(self, limit: float) -> List[str]:
        """Ends the threads once the calls queued before are done, waiting at
        most `limit` seconds; returns the names of those still running."""
        with self._lock:
            threads = list(self._threads)
        for _ in threads:
            self._calls.put(None)
        deadline = time.monotonic() + limit
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        return [thread.name for thread in threads if thread.is_alive()]
