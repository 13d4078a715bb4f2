"""tarv.server.Keeper with real servers: a lost server replaced once however
many callers saw it go, a bounded close (also of a server that ignores
SIGTERM, and of one still starting), and an attached server that is never
stopped nor replaced."""
from __future__ import annotations

import logging
import os
import signal
import threading
import time
from typing import Callable, Iterator, List

import pytest

import tarv
from conftest import leftovers, process_exists, shell_script, unique
from process_table import wait_until
from tarv.server import Keeper

# Liveness bound of a close beyond its own limit (a loaded, shared machine).
CLOSE_MARGIN = 10.0


@pytest.fixture
def records(caplog: pytest.LogCaptureFixture) -> Iterator[Callable[[str], List[str]]]:
    """The messages of tarv.server's records that contain a text."""
    caplog.set_level(logging.INFO, logger="tarv.server")
    yield lambda text: [r.getMessage() for r in caplog.records if r.name == "tarv.server" and text in r.getMessage()]


def test_a_lost_server_is_replaced_once_however_many_callers_saw_it_go(records) -> None:
    restarted: List[tarv.Server] = []
    with Keeper("script", args=["--workers", "1"], on_restart=restarted.append) as keeper:
        first = keeper.ready()
        assert keeper.ready() is first and keeper.restart(first.pid) is first  # it serves: nothing to do
        os.kill(first.pid, signal.SIGKILL)
        assert wait_until(lambda: not first.alive, 30)
        callers = 8
        barrier = threading.Barrier(callers)
        got: List[tarv.Server] = []

        def caller(n: int) -> None:
            barrier.wait()
            got.append(keeper.restart(first.pid) if n % 2 else keeper.ready())
        threads = [threading.Thread(target=caller, args=(n,)) for n in range(callers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        second = keeper.server
        assert second is not None and second.pid != first.pid
        assert [server.pid for server in got] == [second.pid] * callers
        assert restarted == [second]
        assert records("is gone: starting another") == ["browser-server %d (script) is gone: starting another"
                                                       % first.pid]
        assert len(records("--engine script serving as")) == 2
        # The lost server was reaped and what it left removed; its successor serves.
        assert not process_exists(first.pid) and leftovers(first.pid) == []
        assert tarv.fetch("script://echo/" + unique("after"), server=second).last_modified == "echo"
        # A caller that saw the first loss late changes nothing.
        assert keeper.restart(first.pid) is second
    assert not process_exists(second.pid) and leftovers(second.pid) == []
    with pytest.raises(tarv.ServerGone, match="closed"):
        keeper.ready()


def test_close_kills_a_server_that_ignores_sigterm_within_its_bound(tmp_path, records) -> None:
    # Prints its pid as the first line, as browser-server does once it serves.
    binary = shell_script(tmp_path, "deaf", "trap '' TERM\necho $$\nexec sleep 600\n")
    keeper = Keeper("script", binary=binary)
    server = keeper.ready()
    assert process_exists(server.pid)
    began = time.monotonic()
    keeper.close(limit=1.0)
    took = time.monotonic() - began
    assert not process_exists(server.pid)
    assert server.returncode == -signal.SIGKILL
    assert took < 1.0 + CLOSE_MARGIN, took
    assert records("did not stop within 1 s: killed") != []


def test_a_server_still_starting_at_close_is_stopped_by_its_starter(tmp_path, records) -> None:
    binary = shell_script(tmp_path, "slow", "sleep 2\necho $$\nexec sleep 600\n")
    keeper = Keeper("script", binary=binary)
    outcome: List[BaseException] = []

    def start() -> None:
        try:
            keeper.ready()
        except BaseException as error:
            outcome.append(error)
    starter = threading.Thread(target=start)
    starter.start()
    time.sleep(0.5)  # the start has begun: the starter holds the keeper
    began = time.monotonic()
    keeper.close(limit=0.5)
    assert time.monotonic() - began < 0.5 + CLOSE_MARGIN
    starter.join(60)
    assert [type(error) for error in outcome] == [tarv.ServerGone]
    assert "closed" in str(outcome[0])
    [started] = records("--engine script serving as")
    pid = int(started.rsplit(" ", 1)[1])
    assert not process_exists(pid)
    assert keeper.server is None


def test_an_attached_server_is_never_stopped_nor_replaced(records) -> None:
    with tarv.Server("script", args=["--workers", "1"]) as foreign:
        with Keeper("script", pid=foreign.pid) as keeper:
            assert keeper.attached and keeper.ready().pid == foreign.pid
            assert not keeper.ready().owned
        assert foreign.alive  # the keeper's close left it running
        keeper = Keeper("script", pid=foreign.pid)
        foreign.end(signal.SIGKILL)
        for call in (keeper.ready, lambda: keeper.restart(foreign.pid)):
            with pytest.raises(tarv.ServerGone, match="no browser-server serves as %d" % foreign.pid):
                call()
        keeper.close()
        assert records("--engine script serving as") == ["browser-server --engine script serving as %d" % foreign.pid]
        assert records("is gone") == []
