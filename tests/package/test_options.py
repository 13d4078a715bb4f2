"""The request options from Python: checked by name, type and engine before
anything is sent, and decoded by the server, which refuses a value its
engine cannot use with a dead result (reason bad-option)."""
from __future__ import annotations

import asyncio
import logging
import time
from typing import Any, Dict, Optional

import pytest

import RenderBridge
import tarv
from conftest import needs_chromium, unique
from tarv.options import OPTIONS, check_options, choices, takes

NO_SERVER = 4_000_000_000  # no server serves as this pid: a check after the send would give ServerGone


def logged(caplog: pytest.LogCaptureFixture, text: str, limit: float = 10.0) -> bool:
    """Whether a record of the server's (forwarded from its standard error by
    a thread of its own, so perhaps a little after the answer) holds `text`."""
    until = time.monotonic() + limit
    while not any(text in message for message in caplog.messages):
        if time.monotonic() > until:
            return False
        time.sleep(0.02)
    return True


@pytest.mark.parametrize("given, engine, expected", [
    ({}, None, {}),
    ({"snapshot": False, "keep": -1, "delay": 2**31 - 1, "post": b"a=1", "cookie": "k=v"}, "fetch",
     {"snapshot": False, "keep": -1, "delay": 2**31 - 1, "post": b"a=1", "cookie": "k=v"}),
    ({"headers": {"X-A": " padded ", "X-B": ""}}, "render", {"headers": "X-A: padded\nX-B: "}),
    ({"headers": [("X-A", "1"), ("X-A", "2")]}, "fetch", {"headers": "X-A: 1\nX-A: 2"}),
    ({"method": "patch", "redirect": False}, "fetch", {"method": "PATCH", "redirect": False}),
    ({"redirect": True, "disable": "image"}, "script", {"redirect": True, "disable": "image"}),
    ({"disable": "image", "script": "go()", "lumo": True}, "fetch", {"disable": "image", "script": "go()",
                                                                     "lumo": True}),
    ({"redirect": False}, None, {"redirect": False}),
    ({"redirect": False}, "another", {"redirect": False}),
], ids=["none", "the-nine-by-type", "header-mapping", "header-pairs", "method-in-capitals", "script-takes-all",
        "ignored-options-travel", "no-engine-named", "unknown-engine"])
def test_check_options_gives_the_values_push_sends(given: Dict[str, Any], engine: Optional[str],
                                                   expected: Dict[str, Any]) -> None:
    assert check_options(given, "fetch", engine) == expected


@pytest.mark.parametrize("given, engine, error, text", [
    ({"Keep": 1}, None, TypeError, "fetch() got an unexpected keyword argument 'Keep'"),
    ({"lumo": 1}, None, TypeError, "option 'lumo' must be a bool, not int"),
    ({"delay": 1.5}, None, TypeError, "option 'delay' must be an int, not float"),
    ({"keep": -2**31 - 1}, None, ValueError, "option 'keep' must be within -2147483648..2147483647, not -2147483649"),
    ({"disable": ["image"]}, None, TypeError, "option 'disable' must be str or bytes, not list"),
    ({"script": b"x\0"}, None, ValueError, "option 'script' must not contain a NUL character"),
    ({"headers": {"X-A": 1}}, None, TypeError, "option 'headers' must hold str names and values, not ('X-A', 1)"),
    ({"method": b"GET"}, None, TypeError, "option 'method' must be a str, not bytes"),
    ({"redirect": False}, "render", ValueError, "option 'redirect' is not taken by the render engine"),
    ({"redirect": 0}, "render", TypeError, "option 'redirect' must be a bool, not int"),
], ids=["unknown-name", "bool", "int", "int-range", "text", "text-nul", "header-value", "method", "engine",
        "type-before-engine"])
def test_check_options_refuses_by_name_type_and_engine(given: Dict[str, Any], engine: Optional[str], error: type,
                                                       text: str) -> None:
    with pytest.raises(error) as raised:
        check_options(given, "fetch", engine)
    assert type(raised.value) is error and str(raised.value) == text


def test_the_table_says_which_engine_takes_what() -> None:
    assert OPTIONS >= {"snapshot", "coordinate", "keep", "lumo", "delay", "post", "script", "cookie", "disable",
                       "headers", "method", "redirect"}
    assert (takes("fetch", "redirect"), takes("render", "redirect"), takes("script", "redirect")) == (True, False, True)
    assert takes("fetch", "script"), "one of the nine travels to an engine that ignores it"
    assert choices("render", "method") == ("GET", "POST")
    assert choices("fetch", "method") == ("GET", "POST", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS")
    assert choices("script", "method") == ()


def test_an_option_the_engine_does_not_take_is_refused_before_sending(script_server: tarv.Server) -> None:
    with pytest.raises(ValueError, match="^option 'redirect' is not taken by the render engine$"):
        tarv.render("http://127.0.0.1:9/", pid=NO_SERVER, redirect=False)
    render_kind = tarv.Server.attach(script_server.pid, "render")

    async def get() -> None:
        async with tarv.AsyncClient(render_kind) as client:
            await client.get("http://127.0.0.1:9/", redirect=False)

    with pytest.raises(ValueError, match="^option 'redirect' is not taken by the render engine$"):
        asyncio.run(get())
    # A script server takes every option, whatever the call.
    page = tarv.render("script://echo/" + unique("redirect"), server=script_server, redirect=False)
    assert "redirect=0\n" in page.text


@pytest.mark.parametrize("options, named", [
    ({"keep": -1}, "keep"),
    ({"delay": -5}, "delay"),
    ({"method": "BREW"}, "method"),
    ({"cookie": "k=v\r\nX-Injected: 1"}, "cookie"),
    ({"post": "a=1", "method": "GET"}, "post"),
], ids=["negative-keep", "negative-delay", "unknown-method", "cookie-line-break", "body-with-get"])
def test_a_value_the_fetch_engine_cannot_use_is_a_dead_result(fetch_server: tarv.Server, site: str,
                                                              options: Dict[str, Any], named: str,
                                                              caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.WARNING, "tarv.server")
    with pytest.raises(tarv.DeadResult) as raised:
        tarv.fetch(site + "/utf8", server=fetch_server, **options)
    assert raised.value.reason == "bad-option"
    assert logged(caplog, "bad-option: bad option %s: " % named)


def test_the_nine_options_the_fetch_engine_ignores_are_served(fetch_server: tarv.Server, site: str) -> None:
    page = tarv.fetch(site + "/utf8", server=fetch_server, snapshot=True, coordinate=True, lumo=True,
                      script="document.body.remove()", disable="nonsense")
    assert (page.status, page.text) == (200, "<html><body>Grüße, 東京</body></html>")


@needs_chromium
@pytest.mark.parametrize("options, named", [
    ({"redirect": False}, "redirect"),
    ({"delay": -5}, "delay"),
    ({"disable": "images"}, "disable"),
], ids=["option-not-taken", "negative-delay", "unknown-resource-type"])
def test_a_value_the_render_engine_cannot_use_is_a_dead_result(render_server: tarv.Server, site: str,
                                                               options: Dict[str, Any], named: str,
                                                               caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.WARNING, "tarv.server")
    url = site + "/utf8"
    with pytest.raises(tarv.DeadResult) as raised:
        RenderBridge.Pop(url, RenderBridge.Push(url, pid=render_server.pid, options=options))
    assert raised.value.reason == "bad-option"
    assert logged(caplog, "bad-option: bad option %s: " % named)
