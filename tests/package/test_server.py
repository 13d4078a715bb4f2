"""tarv.Server: start, stop, what it leaves, its errors, its death with the
process that started it, attaching to a server started elsewhere."""
from __future__ import annotations

import logging
import os
import signal
import subprocess
import sys

import pytest

import FetchBridge
import tarv
from conftest import leftovers, process_exists, run_python, shell_script, unique
from process_table import wait_until


class Boom(Exception):
    pass


@pytest.mark.parametrize("raises", [False, True])
def test_the_context_manager_leaves_no_process_and_nothing_in_shm(raises: bool) -> None:
    seen = {}
    try:
        with tarv.Server("script", args=["--workers", "2"]) as server:
            seen["pid"] = server.pid
            assert server.alive and server.engine == "script" and server.owned
            assert os.path.exists("/dev/shm/sem.Tarv_Browser_%d_Ready" % server.pid)
            assert tarv.fetch("script://echo/" + unique("cm"), server=server).last_modified == "echo"
            if raises:
                raise Boom("body failed")
    except Boom:
        assert raises
    pid = seen["pid"]
    assert not process_exists(pid)
    assert leftovers(pid) == []
    assert not server.alive


def test_a_crashed_worker_is_replaced_and_stop_removes_what_a_killed_server_left() -> None:
    with tarv.Server("script", args=["--workers", "1"]) as server:
        with pytest.raises(tarv.DeadResult) as crashed:
            # The worker process exits at once; its supervisor answers for it.
            tarv.fetch("script://crash/" + unique("crash"), server=server)
        assert crashed.value.reason == "crashed"
        assert server.alive
        assert tarv.fetch("script://echo/" + unique("after"), server=server).last_modified == "echo"
        os.kill(server.pid, signal.SIGKILL)  # leaves its named objects
        assert wait_until(lambda: not server.alive, 30)
        assert leftovers(server.pid) != []
    assert leftovers(server.pid) == []


def test_server_ends_when_the_process_that_started_it_is_killed() -> None:
    # The server is started from a thread that then ends: the parent-death
    # signal must follow the process, not that thread.
    child = subprocess.Popen([sys.executable, "-c", """if True:
        import sys, threading, time, tarv
        box = []
        starter = threading.Thread(target=lambda: box.append(tarv.Server("script", args=["--workers", "1"])))
        starter.start(); starter.join()
        print(box[0].pid, flush=True)
        time.sleep(600)
        """], stdout=subprocess.PIPE, text=True)
    assert child.stdout is not None
    pid = int(child.stdout.readline())
    try:
        assert tarv.Server.attach(pid, "script").alive
        assert tarv.fetch("script://echo/" + unique("orphan"), pid=pid).last_modified == "echo"
        child.kill()
        child.wait()
        assert wait_until(lambda: not process_exists(pid), 30)
        # SIGTERM let it stop in order: it removed its own objects.
        assert leftovers(pid) == []
    finally:
        child.stdout.close()
        if process_exists(pid):
            os.kill(pid, signal.SIGKILL)


def test_a_server_that_does_not_start_raises_server_error_with_its_text(tmp_path) -> None:
    cases = [
        (dict(args=["--workers", "0"]), "did not start (exit status 2): "),
        (dict(binary=str(tmp_path / "missing")), "browser-server not found: "),
        (dict(binary=shell_script(tmp_path, "exits", "echo 'cannot map the segment' >&2; exit 3\n")),
         "did not start (exit status 3): cannot map the segment"),
        (dict(binary=shell_script(tmp_path, "babbles", "echo not-a-pid; sleep 30\n")), "it printed 'not-a-pid'"),
    ]
    for kwargs, text in cases:
        with pytest.raises(tarv.ServerError) as raised:
            tarv.Server("script", **kwargs)
        assert text in str(raised.value), kwargs
        assert isinstance(raised.value, tarv.BridgeError) and isinstance(raised.value, RuntimeError)
        pid = raised.value.pid
        assert (pid == 0) == ("not found" in text)
        assert not process_exists(pid) and leftovers(pid) == []
    # The server's own words for a bad flag.
    with pytest.raises(tarv.ServerError, match="workers"):
        tarv.Server("script", args=["--workers", "0"])
    out = subprocess.run(["pgrep", "-f", str(tmp_path)], capture_output=True, text=True)
    assert out.stdout == ""


def test_engine_and_args_are_checked() -> None:
    with pytest.raises(ValueError, match="engine must be one of fetch, render, script, not 'curl'"):
        tarv.Server("curl")
    with pytest.raises(TypeError, match="args must be strings"):
        tarv.Server("script", args=["--workers", 2])  # type: ignore[list-item]


def test_binary_comes_from_the_environment_then_path(monkeypatch, tmp_path) -> None:
    real = os.environ["TARV_BROWSER_SERVER"]
    monkeypatch.setenv("TARV_BROWSER_SERVER", str(tmp_path / "nowhere"))
    with pytest.raises(tarv.ServerError, match="nowhere .from TARV_BROWSER_SERVER. is not an executable file"):
        tarv.Server("script")
    monkeypatch.delenv("TARV_BROWSER_SERVER")
    monkeypatch.setenv("PATH", os.path.dirname(real))
    with tarv.Server("script", args=["--workers", "1"]) as server:
        assert os.readlink("/proc/%d/exe" % server.pid) == os.path.realpath(real)


def test_attached_server_is_not_stopped_and_a_dead_pid_is_gone_at_once(script_server: tarv.Server) -> None:
    attached = tarv.Server.attach(script_server.pid, "script")
    assert attached.alive and not attached.owned
    attached.stop()
    assert script_server.alive
    tarv.fetch("script://echo/" + unique("alive"), server=attached)
    with pytest.raises(tarv.ServerGone) as raised:
        tarv.fetch("script://echo/" + unique("gone"), pid=script_server.pid + 10_000_000)
    assert "no browser-server serves as" in str(raised.value)
    assert isinstance(raised.value, ConnectionError)
    # Refused before any push: the module never began its wait for a server.
    assert FetchBridge.LastPushFailure() == ("", "")


def test_the_server_log_goes_to_the_tarv_server_logger(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, logger="tarv.server")
    with tarv.Server("script", args=["--workers", "1", "--log-level", "DEBUG"]) as server:
        with pytest.raises(tarv.DeadResult):
            tarv.fetch("script://dead/" + unique("log"), server=server)
    records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "tarv.server"]
    assert (logging.INFO, "browser-server --engine script serving as %d" % server.pid) in records
    assert any(level == logging.WARNING and message.startswith("dead result for script://dead/")
               for level, message in records), records
    assert any(message.startswith("serving as %d: " % server.pid) for _, message in records)


def test_default_server_is_started_on_first_use_and_stopped_at_exit() -> None:
    proc = run_python("""
        import http.server, threading, tarv, tarv.api

        class Hello(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "5")
                self.end_headers()
                self.wfile.write(b"hello")

            def log_message(self, *args):
                pass

        site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
        threading.Thread(target=site.serve_forever, daemon=True).start()
        page = tarv.fetch("http://127.0.0.1:%d/" % site.server_address[1])
        server = tarv.api.default_server("fetch")
        print(page.body.decode(), server.pid, server is tarv.api.default_server("fetch"), server.engine, flush=True)
    """)
    assert proc.returncode == 0, proc.stderr
    body, pid, same, engine = proc.stdout.decode().split()
    assert (body, same, engine) == ("hello", "True", "fetch")
    assert not process_exists(int(pid))
    assert leftovers(int(pid)) == []
