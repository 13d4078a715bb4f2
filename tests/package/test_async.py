"""AsyncClient: many gets at once with cancellations and time-outs mixed in,
the bound on requests in flight, a server that dies under the client."""
from __future__ import annotations

import ast
import asyncio
import os
import threading

import pytest

import FetchBridge
import tarv
from conftest import leftovers, run_python, unique


def tickets(pid: int) -> list:
    return [name for name in leftovers(pid) if "_Ticket_" in name]


def test_thousand_gets_with_cancellations_and_time_outs() -> None:
    tag = unique("many")
    # DEBUG on the server's standard error: far more than a pipe holds, drained all along.
    with tarv.Server("script", args=["--workers", "16", "--log-level", "DEBUG"]) as server:
        threads_before = threading.active_count()

        async def main() -> dict:
            outcome = {"pages": 0, "timeouts": 0, "cancelled": 0, "dead": 0}
            async with tarv.AsyncClient(server, concurrency=64) as client:
                assert FetchBridge.Bound() >= 64

                async def one(i: int) -> None:
                    if i % 10 == 3:
                        # Answers after 3 s (far beyond any stall of a loaded
                        # machine's event loop); the caller gives up after 50 ms.
                        with pytest.raises(tarv.Timeout) as raised:
                            await client.get("script://delay/3000/%s-%d" % (tag, i), timeout=0.05)
                        assert str(raised.value) == "TIMEOUT" and isinstance(raised.value, TimeoutError)
                        outcome["timeouts"] += 1
                    elif i % 10 == 7:
                        task = asyncio.ensure_future(client.get("script://delay/200/%s-%d" % (tag, i)))
                        await asyncio.sleep(0.01 * (i % 3))
                        task.cancel()
                        with pytest.raises(asyncio.CancelledError):
                            await task
                        outcome["cancelled"] += 1
                    elif i % 50 == 11:
                        with pytest.raises(tarv.DeadResult):
                            await client.get("script://dead/%s-%d" % (tag, i))
                        outcome["dead"] += 1
                    else:
                        url = "script://echo/%s-%d" % (tag, i)
                        page = await client.get(url, timeout=60)
                        assert page.url == url and "keep=60000\n" in page.text
                        outcome["pages"] += 1

                await asyncio.gather(*(one(i) for i in range(1000)))
            return outcome

        outcome = asyncio.run(main())
        assert outcome == {"pages": 780, "timeouts": 100, "cancelled": 100, "dead": 20}
        # close() waited for every thread; nothing of a request stayed.
        assert threading.active_count() <= threads_before
        assert tickets(server.pid) == []
        # Every gate entry was released: a full round of blocking gets still goes through.
        page = tarv.fetch("script://echo/" + tag, server=server)
        assert page.last_modified == "echo"


def test_concurrency_bounds_requests_in_flight_and_raises_the_gate(tmp_path) -> None:
    ini = tmp_path / "bridge.ini"
    ini.write_text("[Tarv.browser.curl.Client]\nmaxThread=2\n")
    proc = run_python("""
        import asyncio, os, re, time, tarv, FetchBridge
        tag = %r

        def tickets(pid):
            # One segment per request in flight (its channel adds more names).
            return sum(1 for name in os.listdir("/dev/shm") if re.fullmatch("Tarv_%%d_Ticket_[0-9]+" %% pid, name))

        with tarv.Server("script", args=["--workers", "8"]) as server:
            async def main():
                async with tarv.AsyncClient(server, concurrency=6) as client:
                    print("bound", FetchBridge.Bound(), FetchBridge.RaiseBound(3), flush=True)
                    gets = [asyncio.ensure_future(client.get("script://delay/3000/%%s-%%d" %% (tag, i)))
                            for i in range(9)]
                    most, deadline = 0, time.monotonic() + 60
                    while not all(g.done() for g in gets) and time.monotonic() < deadline:
                        most = max(most, tickets(server.pid))
                        await asyncio.sleep(0.02)
                    await asyncio.gather(*gets)
                    print("most", most, flush=True)
            asyncio.run(main())
    """ % unique("bound"), env={"TARV_BROWSER_CURL_CONFIG": str(ini)})
    assert proc.returncode == 0, proc.stderr
    # Six at once (not the INI file's two, not all nine); a lower bound changes nothing.
    assert proc.stdout.decode().split() == ["bound", "6", "6", "most", "6"], proc.stdout.decode()[:3000]


def test_a_server_dying_under_the_client_fails_every_pending_get() -> None:
    proc = run_python("""
        import asyncio, os, signal, tarv
        tag = %r
        with tarv.Server("script", args=["--workers", "4"]) as server:
            async def main():
                async with tarv.AsyncClient(server, concurrency=8) as client:
                    # Four being served, four waiting in the server, four not begun.
                    gets = [asyncio.ensure_future(client.get("script://delay/60000/%%s-%%d" %% (tag, i)))
                            for i in range(12)]
                    await asyncio.sleep(0.5)
                    os.kill(server.pid, signal.SIGKILL)
                    results = await asyncio.gather(*gets, return_exceptions=True)
                    print(sorted(set("%%s: %%s" %% (type(r).__name__, r) for r in results)))
                try:
                    await client.get("script://echo/" + tag)
                except RuntimeError as error:
                    print("after close:", error)
            asyncio.run(main())
            try:
                tarv.fetch("script://echo/" + tag, server=server)
            except tarv.ServerGone as error:
                print("then:", type(error).__name__)
        print("done")
    """ % unique("dies"), env={"TARV_TEST_TIME_LIMITS": "slice=300,slices=600"}, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.decode().splitlines()
    # The gets in flight learn it while they wait; those not begun may learn
    # it at their push, in the module's words for a server that is not there.
    failures = set(ast.literal_eval(lines[0]))
    assert "ServerGone: Server terminated." in failures
    assert all(failure == "ServerGone: Server terminated."
               or failure.startswith("ServerGone: Server stop serve request.") for failure in failures), failures
    assert lines[1:] == ["after close: AsyncClient is closed", "then: ServerGone", "done"]


def test_get_checks_its_arguments(script_server: tarv.Server) -> None:
    async def main() -> None:
        async with tarv.AsyncClient(script_server, concurrency=2) as client:
            for kwargs, error, text in [
                ({"timeout": 0}, ValueError, "timeout must be a positive number of seconds, not 0"),
                ({"keeps": 1}, TypeError, "get() got an unexpected keyword argument 'keeps'"),
                ({"keep": 1.5}, TypeError, "option 'keep' must be an int, not float"),
            ]:
                with pytest.raises(error) as raised:
                    await client.get("script://echo/x", **kwargs)
                assert str(raised.value) == text
            page = await client.get("script://echo/" + unique("kw"), keep=1234, timeout=30)
            assert "keep=1234\n" in page.text  # an explicit keep wins over the timeout's
    asyncio.run(main())
    with pytest.raises(ValueError, match="concurrency must be a positive int, not 0"):
        tarv.AsyncClient(script_server, concurrency=0)
