"""tarv.fetch and tarv.render: options checked by name and type, the page,
errors by type with the modules' texts, text decoding."""
from __future__ import annotations

import os
import sys

import pytest

import FetchBridge
import RenderBridge
import tarv
from conftest import PAGES, needs_chromium, run_python, unique
from local_http import unused_port

SLOW_LIMITS = {"TARV_TEST_TIME_LIMITS": "firstLook=100,slice=200,slices=3,serverPoll=50,serverPolls=4"}


ECHOED = {"snapshot", "coordinate", "keep", "lumo", "delay", "post", "script", "cookie", "disable", "headers",
          "method", "redirect"}


def echoed(page: tarv.Page) -> dict:
    """The options script://echo lists, "key=value" lines (a value may go on
    over several lines, as the headers do)."""
    got: dict = {}
    key = ""
    for line in page.text.splitlines():
        name, equals, value = line.partition("=")
        if equals and name in ECHOED:
            key, got[name] = name, value
        else:
            got[key] += "\n" + line
    return got


@pytest.mark.parametrize("options, expected", [
    ({}, {"snapshot": "1", "keep": "2000", "delay": "100", "cookie": "", "coordinate": "0", "lumo": "0"}),
    ({"cookie": "k=v", "keep": 5000, "snapshot": False, "delay": 0},
     {"cookie": "k=v", "keep": "5000", "snapshot": "0", "delay": "0"}),
    ({"headers": {"Accept-Language": "en", "X-Two": " padded "}}, {"headers": "Accept-Language: en\nX-Two: padded"}),
    ({"headers": [("X-A", "1"), ("X-A", "2")]}, {"headers": "X-A: 1\nX-A: 2"}),
    ({"method": "post", "redirect": False, "post": b"a=1"}, {"method": "POST", "redirect": "0", "post": "a=1"}),
    ({"script": "window.x = 1", "disable": "image,font", "lumo": True, "coordinate": True},
     {"script": "window.x = 1", "disable": "image,font", "lumo": "1", "coordinate": "1"}),
])
def test_options_travel_as_given(script_server: tarv.Server, options: dict, expected: dict) -> None:
    got = echoed(tarv.fetch("script://echo/" + unique("options"), server=script_server, **options))
    assert {key: got.get(key) for key in expected} == expected
    # Options sent only when given.
    for key in ("headers", "method", "redirect"):
        assert (key in got) == (key in options)


def test_render_asks_for_no_snapshot_unless_told(script_server: tarv.Server) -> None:
    assert echoed(tarv.render("script://echo/" + unique("r"), server=script_server))["snapshot"] == "0"
    assert echoed(tarv.render("script://echo/" + unique("r"), server=script_server, snapshot=True))["snapshot"] == "1"


@pytest.mark.parametrize("options, error, text", [
    ({"cookies": "k=v"}, TypeError, "fetch() got an unexpected keyword argument 'cookies'"),
    ({"keep": "5000"}, TypeError, "option 'keep' must be an int, not str"),
    ({"keep": True}, TypeError, "option 'keep' must be an int, not bool"),
    ({"delay": 2**31}, ValueError, "option 'delay' must be within -2147483648..2147483647, not 2147483648"),
    ({"snapshot": 1}, TypeError, "option 'snapshot' must be a bool, not int"),
    ({"cookie": 5}, TypeError, "option 'cookie' must be str or bytes, not int"),
    ({"post": "a\0b"}, ValueError, "option 'post' must not contain a NUL character"),
    ({"headers": "X-A: 1"}, TypeError, "option 'headers' must be a mapping or a list of (name, value) pairs, not str"),
    ({"headers": {"X A": "1"}}, ValueError, "option 'headers' has a bad header name: 'X A'"),
    ({"headers": {"X-A": "1\r\nX-B: 2"}}, ValueError, "option 'headers' has a line break or NUL in the value of 'X-A'"),
    ({"headers": [("X-A",)]}, TypeError, "option 'headers' must hold (name, value) pairs, not ('X-A',)"),
    ({"method": "GET /"}, ValueError, "option 'method' must be an HTTP method name, not 'GET /'"),
    ({"redirect": "no"}, TypeError, "option 'redirect' must be a bool, not str"),
])
def test_bad_options_raise_before_anything_is_sent(options: dict, error: type, text: str) -> None:
    # No server serves as this pid: a check after the send would give ServerGone.
    with pytest.raises(error) as raised:
        tarv.fetch("script://echo/never", pid=4_000_000_000, **options)
    assert type(raised.value) is error and str(raised.value) == text


def test_wrong_kind_of_server_is_a_value_error(script_server: tarv.Server) -> None:
    fetch_kind = tarv.Server.attach(script_server.pid, "fetch")
    render_kind = tarv.Server.attach(script_server.pid, "render")
    with pytest.raises(ValueError, match=r"tarv.render\(\) needs a render or script server, not a fetch server"):
        tarv.render("script://echo/x", server=fetch_kind)
    with pytest.raises(ValueError, match=r"tarv.fetch\(\) needs a fetch or script server, not a render server"):
        tarv.fetch("script://echo/x", server=render_kind)
    with pytest.raises(TypeError, match="give server or pid, not both"):
        tarv.fetch("script://echo/x", server=script_server, pid=script_server.pid)


def test_page_carries_the_bytes_and_the_result(script_server: tarv.Server) -> None:
    page = tarv.fetch("script://nul", server=script_server)
    assert page.body == b"before" and page.url == "script://nul"  # the modules cut texts at NUL
    size = tarv.fetch("script://size/70000", server=script_server)
    assert size.body == b"x" * 70000 and size.last_modified == "size" and size.engine == "script"
    shot = tarv.fetch("script://snapshot/600", server=script_server)
    assert shot.snapshot == bytes(i % 251 for i in range(600))
    with pytest.raises(AttributeError):
        page.url = "other"  # type: ignore[misc]


def test_header_is_the_first_value_case_insensitive() -> None:
    page = tarv.Page(url="u", status=200, status_line="HTTP/1.1 200 OK",
                     headers=(("Set-Cookie", "a=1"), ("set-cookie", "b=2"), ("X", "")), last_modified="",
                     body=b"", snapshot=b"", redirects=(), elapsed=0.0, engine="fetch", complete=True)
    assert page.header("SET-COOKIE") == "a=1"
    assert page.header("x") == ""
    assert page.header("Missing") is None and page.header("Missing", "-") == "-"


def test_errors_are_raised_by_type_with_the_modules_texts() -> None:
    # Short time limits for the module (fixed when it loads): a fresh interpreter.
    proc = run_python("""
        import os, signal, threading, tarv
        with tarv.Server("script", args=["--workers", "2", "--segment-size", "65536"]) as server:
            def killed_while_waiting(url):
                # The server (its supervisor) is killed while the request waits.
                threading.Timer(0.3, os.kill, (server.pid, signal.SIGKILL)).start()
                return tarv.fetch(url, server=server)
            cases = {
                "dead": lambda: tarv.fetch("script://dead/%(tag)s", server=server),
                "timeout": lambda: tarv.fetch("script://silent/%(tag)s", server=server),
                "refused": lambda: tarv.fetch("script://echo/%(tag)s", server=server, post="p" * 100000),
                "crashed": lambda: tarv.fetch("script://crash/%(tag)s", server=server),
                "gone": lambda: killed_while_waiting("script://silent/gone-%(tag)s"),
                "gone-at-push": lambda: tarv.fetch("script://echo/%(tag)s", server=server),
            }
            for name, call in cases.items():
                try:
                    call()
                except tarv.BridgeError as error:
                    print(name, type(error).__name__, isinstance(error, TimeoutError),
                          isinstance(error, ConnectionError), isinstance(error, RuntimeError),
                          repr(getattr(error, "url", None)), getattr(error, "reason", None), error, sep="\\t")
    """ % {"tag": unique("errors")}, env=SLOW_LIMITS)
    assert proc.returncode == 0, proc.stderr
    rows = [line.split("\t") for line in proc.stdout.decode().splitlines()]
    tag = rows[0][5].split("/")[-1].rstrip("'") if rows else ""
    assert [row[:5] for row in rows] == [
        ["dead", "DeadResult", "False", "True", "True"],
        ["timeout", "Timeout", "True", "False", "True"],
        ["refused", "Refused", "False", "False", "True"],
        ["crashed", "DeadResult", "False", "True", "True"],
        ["gone", "ServerGone", "False", "True", "True"],
        ["gone-at-push", "ServerGone", "False", "True", "True"],
    ]
    texts = {row[0]: row[7] for row in rows}
    assert rows[0][5] == repr("script://dead/" + tag)
    assert texts["dead"] == "Server sent dead result."
    # The worker that ran it exited; its supervisor answered it dead.
    assert texts["crashed"] == "Server sent dead result." and rows[3][6] == "crashed"
    assert texts["timeout"] == "TIMEOUT"
    assert texts["gone"] == "Server terminated."
    assert texts["refused"] != "" and "TIMEOUT" not in texts["refused"]
    assert texts["gone-at-push"].startswith("Server stop serve request.")


def test_the_modules_raise_the_package_classes_themselves(script_server: tarv.Server) -> None:
    assert FetchBridge._registry is RenderBridge._registry
    for name in ("BridgeError", "Timeout", "ServerGone", "DeadResult", "Refused"):
        assert getattr(tarv, name) is getattr(FetchBridge._registry, name)
        assert getattr(tarv, name).__module__ == "tarv" and getattr(tarv, name).__name__ == name
    url = "script://dead/" + unique("native")
    ticket = FetchBridge.Push(url, pid=script_server.pid)
    with pytest.raises(tarv.DeadResult) as raised:
        FetchBridge.Pop(url, ticket)
    assert str(raised.value) == "Server sent dead result." and raised.value.url == url
    assert isinstance(raised.value, RuntimeError)
    # Other errors stay the RuntimeError they were.
    with pytest.raises(RuntimeError) as other:
        FetchBridge.Pop(url, "")
    assert type(other.value) is RuntimeError and str(other.value) == "This thread have not added into blocker yet."


def test_the_classes_are_shared_whichever_module_loads_first() -> None:
    proc = run_python("""
        import RenderBridge, FetchBridge, sys
        first = RenderBridge._registry.Timeout
        import tarv
        print(first is tarv.Timeout is FetchBridge._registry.Timeout, sys.modules["_tarv_bridge"] is tarv._native.registry)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == b"True True"


def test_push_failure_is_this_push_s_own(script_server: tarv.Server) -> None:
    url = "script://echo/" + unique("twice")
    first = FetchBridge.Push(url, pid=script_server.pid)
    assert first and FetchBridge.LastPushFailure() == ("", "")
    assert FetchBridge.Push(url, pid=script_server.pid) == ""
    assert FetchBridge.LastPushFailure() == ("refused", "This thread has been added into blocker.")
    assert FetchBridge.Push(url, wait=False, pid=4_000_000_000) == ""
    assert FetchBridge.LastPushFailure() == ("gone", "Server stop serve request.")
    page = tarv.fetch(url, server=script_server)
    assert page.last_modified == "echo" and FetchBridge.LastPushFailure() == ("", "")


@pytest.mark.parametrize("url, reason", [
    ("script://dead/{tag}", "script"),
    ("script://no-such-script/{tag}", "bad-url"),
    ("http://127.0.0.1:9/{tag}", "scheme"),
])
def test_dead_result_carries_the_reason(script_server: tarv.Server, url: str, reason: str) -> None:
    wanted = url.format(tag=unique("reason"))
    with pytest.raises(tarv.DeadResult) as raised:
        tarv.fetch(wanted, server=script_server)
    assert (str(raised.value), raised.value.url, raised.value.reason) == ("Server sent dead result.", wanted, reason)


def test_fetch_refusals_name_their_reason(fetch_server: tarv.Server) -> None:
    closed = unused_port()
    for url, reason in [("http://127.0.0.1:%d/" % closed, "refused"), ("file:///etc/passwd", "scheme")]:
        with pytest.raises(tarv.DeadResult) as raised:
            tarv.fetch(url, server=fetch_server)
        assert (raised.value.url, raised.value.reason) == (url, reason)


@pytest.mark.parametrize("path, expected, codec", [
    ("/utf8", "Grüße, 東京", "utf-8"),                          # by the header
    ("/latin1-header", "Café crème", "iso8859-1"),             # by the header
    ("/latin1-meta", "Café crème", "iso8859-1"),               # by <meta charset>
    ("/latin1-http-equiv", "Café crème", "iso8859-1"),         # by <meta http-equiv>
    ("/undeclared", "naïve ☃", "utf-8"),                       # the default
    ("/undeclared-bad", "bad \ufffd byte", "utf-8"),           # the default, a byte replaced
])
def test_text_follows_the_declared_charset(fetch_server: tarv.Server, site: str, path: str, expected: str,
                                           codec: str) -> None:
    page = tarv.fetch(site + path, server=fetch_server)
    assert (page.header("Content-Type") is not None) == (PAGES[path][0] is not None)
    assert page.body == PAGES[path][1]
    assert page.charset == codec
    assert expected in page.text


def test_fetch_reports_status_headers_and_redirects(fetch_server: tarv.Server, site: str) -> None:
    page = tarv.fetch(site + "/redirect", server=fetch_server, headers={"X-Probe": "1"})
    assert page.url == site + "/utf8"
    assert (page.status, page.status_line) == (200, "HTTP/1.0 200 OK")
    assert page.header("x-site") == "tarv-test" and page.redirects == ((site + "/redirect", 301),)
    assert page.engine == "fetch" and page.complete and page.elapsed > 0
    seen = tarv.fetch(site + "/headers", server=fetch_server, headers=[("X-Probe", "yes")]).text
    assert "X-Probe: yes\n" in seen


@needs_chromium
def test_a_rendered_latin1_page_comes_back_as_utf8(render_server: tarv.Server, site: str) -> None:
    page = tarv.render(site + "/latin1-meta", server=render_server, snapshot=True)
    assert "Café crème" in page.text
    assert page.body.decode("utf-8") == page.text
    assert page.snapshot.startswith(b"\x89PNG\r\n\x1a\n")
    plain = tarv.render(site + "/latin1-header", server=render_server)
    assert "Café crème" in plain.text and plain.snapshot == b""
