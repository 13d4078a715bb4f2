"""The modules' records through `logging`: nothing on standard output,
records under "tarv" at mapped levels, native levels kept in step, a log
file that still wins, and a clean exit with threads still logging."""
from __future__ import annotations

import logging
import re

import pytest

import tarv
import tarv._native
from conftest import process_exists, run_python, unique
from process_table import wait_until
from tarv.server import remove_named_objects

FETCH_A_PAGE = """
    import tarv
    with tarv.Server("script", args=["--workers", "1"]) as server:
        tarv.fetch("script://echo/%s", server=server)
        try:
            tarv.fetch("script://dead/%s", server=server)
        except tarv.DeadResult:
            pass
"""


def test_nothing_reaches_standard_output_from_import_and_fetch() -> None:
    tag = unique("quiet")
    quiet = run_python(FETCH_A_PAGE % (tag, tag))
    assert quiet.returncode == 0, quiet.stderr
    assert (quiet.stdout, quiet.stderr) == (b"", b"")
    # Configured by the application, the records show where it says.
    shown = run_python("import logging, sys; logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)\n"
                       + FETCH_A_PAGE.replace("\n    ", "\n") % (tag, tag))
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout == b""
    err = shown.stderr.decode()
    assert "INFO:tarv.Configurator:Configuration file: \n" in err
    assert re.search(r"^DEBUG:tarv.Client:Client::Init => script://echo/%s " % tag, err, re.M), err
    assert "ERROR:tarv.Client:Client::GetResponse => script://dead/%s" % tag in err
    assert "INFO:tarv.server:browser-server --engine script serving as " in err


def test_records_arrive_under_tarv_with_their_levels(script_server: tarv.Server,
                                                     caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, logger="tarv")
    url = "script://dead/" + unique("levels")
    with pytest.raises(tarv.DeadResult):
        tarv.fetch(url, server=script_server)
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records if r.name != "tarv.server"]
    ticket = next(m for _, _, m in records if m.startswith("Client::Init => " + url)).split("(")[1].split(")")[0]
    expected = [
        ("tarv.Client", logging.DEBUG, "Client::Init => %s (%s) ServerPid => %d" % (url, ticket, script_server.pid)),
        ("tarv.Blocker", logging.DEBUG, "Blocker::Add"),
        ("tarv.Client", logging.INFO, "Client::SendRequest => %s (%s)" % (url, ticket)),
        ("tarv.Client", logging.ERROR, "Client::GetResponse => %s (%s) (DEAD)" % (url, ticket)),
        ("tarv", logging.ERROR, "Pop: exception: Server sent dead result."),
    ]
    for record in expected:
        assert record in records, (record, records)
    position = [records.index(record) for record in expected]
    assert position == sorted(position)
    dead = next(r for r in caplog.records if r.getMessage() == expected[3][2])
    assert (dead.pathname, dead.lineno > 0) == ("Extension/browser/Kernel/Client", True)


def test_native_levels_follow_python_levels(script_server: tarv.Server, monkeypatch: pytest.MonkeyPatch) -> None:
    seen: list = []
    monkeypatch.setattr(tarv._native.registry, "log_sink", lambda name, level, *rest: seen.append((name, level)))
    for python_level, lowest in [(logging.WARNING, logging.ERROR), (logging.DEBUG, logging.DEBUG),
                                 (logging.INFO, logging.INFO)]:
        logging.getLogger("tarv").setLevel(python_level)
        try:
            del seen[:]
            with pytest.raises(tarv.DeadResult):
                tarv.fetch("script://dead/" + unique("sync"), server=script_server)
        finally:
            logging.getLogger("tarv").setLevel(logging.NOTSET)
        # Records under the level never left the module: nothing was formatted for them.
        assert seen and min(level for _, level in seen) == lowest, (python_level, seen)
    # A finer level on one logger reaches its native logger only.
    logging.getLogger("tarv").setLevel(logging.WARNING)
    logging.getLogger("tarv.Blocker").setLevel(logging.DEBUG)
    try:
        del seen[:]
        tarv.fetch("script://echo/" + unique("one"), server=script_server)
    finally:
        logging.getLogger("tarv").setLevel(logging.NOTSET)
        logging.getLogger("tarv.Blocker").setLevel(logging.NOTSET)
    assert {name for name, _ in seen} == {"tarv.Blocker"}


@pytest.mark.parametrize("how", ["ini", "ConfigLogger"])
def test_a_log_file_still_wins(tmp_path, how: str) -> None:
    log = tmp_path / "bridge.log"
    ini = tmp_path / "bridge.ini"
    ini.write_text("[Tarv.browser.curl.Client]\nlogFile=%s\nlogLevel=DEBUG\n" % log if how == "ini" else "")
    tag = unique("file")
    proc = run_python("""
        import logging, sys
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
        import tarv, FetchBridge
        if %r == "ConfigLogger":
            FetchBridge.ConfigLogger(logLevel="DEBUG", logFile=%r)
        with tarv.Server("script", args=["--workers", "1"]) as server:
            tarv.fetch("script://echo/%s", server=server)
    """ % (how, str(log), tag), env={"TARV_BROWSER_CURL_CONFIG": str(ini)})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == b""
    written = log.read_text()
    assert re.search(r" - DEBUG - Thread: \S+ - Client::Init => script://echo/%s " % tag, written), written
    assert "tarv.Client" not in proc.stderr.decode()


def test_without_the_package_the_modules_print_as_before() -> None:
    # The switch is not left in the environment: a child that imports the
    # module alone prints its start-up line on standard output, as always.
    proc = run_python("""
        import os, subprocess, sys, tarv
        assert "TARV_LOG_TO_PYTHON" not in os.environ
        subprocess.run([sys.executable, "-c", "import FetchBridge"], check=True)
    """)
    assert proc.returncode == 0, proc.stderr
    assert re.fullmatch(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - Thread: \d+ - Configuration file: \n",
                        proc.stdout), proc.stdout


def test_exit_with_threads_inside_the_module_is_clean() -> None:
    # The interpreter exits while its threads wait in the module for answers,
    # with every record forwarded at DEBUG: the exit neither waits for them
    # nor breaks, and the server ends with the process.
    proc = run_python("""
        import logging, sys, threading, time, tarv
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
        server = tarv.Server("script", args=["--workers", "4"])
        print(server.pid, flush=True)
        started = threading.Barrier(5)

        def wait(n):
            tarv.fetch("script://echo/%%s-%%d" %% (%r, n), server=server)
            started.wait()
            tarv.fetch("script://delay/5000/%%s-%%d" %% (%r, n), server=server)

        for n in range(4):
            threading.Thread(target=wait, args=(n,), daemon=True).start()
        started.wait()
        time.sleep(0.3)
    """ % (unique("exit"), unique("exit")), env={"TARV_TEST_TIME_LIMITS": ""}, timeout=120)
    err = proc.stderr.decode()
    pid = int(proc.stdout.split()[0])
    try:
        assert proc.returncode == 0, err[-3000:]
        assert "Fatal Python error" not in err and "terminate called" not in err
        assert err.count("DEBUG:tarv.Client:Client::GetResponse => script://delay/5000/") == 4
        assert wait_until(lambda: not process_exists(pid), 30)
    finally:
        remove_named_objects(pid)  # tickets of the requests the exit cut short
