"""What a Scrapy request becomes for browser-server, and the requests the
handler refuses before anything is sent (the handler attached to a script
server, no crawl)."""
from __future__ import annotations

import asyncio
from typing import Any, Dict, Iterator

import pytest
import tarv
from scrapy import FormRequest, Request
from scrapy.exceptions import NotSupported
from scrapy.utils.test import get_crawler
from tarv.scrapy import DownloadHandler

from conftest import leftovers

URL = "http://127.0.0.1:9/page"


@pytest.fixture(scope="module")
def handler() -> Iterator[DownloadHandler]:
    with tarv.Server("script", args=["--workers", "2"]) as server:
        crawler = get_crawler(settings_dict={"TARV_SERVERS": {"fetch": server.pid, "render": server.pid},
                                             "DOWNLOAD_TIMEOUT": 7, "USER_AGENT": "options-test"})
        handler = DownloadHandler.from_crawler(crawler)
        try:
            yield handler
        finally:
            asyncio.run(handler.close())
            assert server.alive  # attached: never stopped by the handler
    assert leftovers(server.pid) == []


def test_fetch_request_becomes_options(handler: DownloadHandler) -> None:
    request = FormRequest(URL, formdata={"a": "1"}, headers={"Accept-Encoding": "gzip", "Cookie": "k=v",
                                                             "X-Two": ["1", "2"]})
    engine, options, timeout = handler.request_options(request)
    assert (engine, timeout) == ("fetch", 7.0)
    assert options == {
        "method": "POST", "post": b"a=1", "keep": 7000,
        "headers": "Cookie: k=v\nX-Two: 1\nX-Two: 2\nContent-Type: application/x-www-form-urlencoded",
    }


def test_render_request_becomes_options(handler: DownloadHandler) -> None:
    request = Request(URL, meta={"tarv": {"engine": "render", "script": "1", "disable": "image"},
                                 "download_timeout": 2.5})
    assert handler.request_options(request) == (
        "render", {"method": "GET", "script": "1", "disable": "image", "keep": 2500, "snapshot": False}, 2.5)


@pytest.mark.parametrize("meta", [
    {"dont_redirect": True},
    {"handle_httpstatus_list": [302]},
    {"handle_httpstatus_all": True},
])
def test_redirects_left_to_scrapy(handler: DownloadHandler, meta: Dict[str, Any]) -> None:
    _, options, _ = handler.request_options(Request(URL, meta=meta))
    assert options["redirect"] is False
    _, followed, _ = handler.request_options(Request(URL, meta={"handle_httpstatus_list": [404]}))
    assert "redirect" not in followed


@pytest.mark.parametrize("request_args, error, message", [
    (dict(method="HEAD", meta={"tarv": {"engine": "render"}}), NotSupported,
     URL + ": the render engine does not send HEAD requests (only GET, POST)"),
    (dict(method="TRACE"), NotSupported,
     URL + ": the fetch engine does not send TRACE requests (only GET, POST, HEAD, PUT, DELETE, PATCH, OPTIONS)"),
    (dict(body=b"x"), NotSupported, URL + ": the fetch engine does not send a body with GET"),
    (dict(meta={"proxy": "http://proxy:8080"}), NotSupported,
     URL + ": browser-server uses no proxy (meta['proxy'] is 'http://proxy:8080')"),
    (dict(meta={"tarv": ["render"]}), TypeError, "meta['tarv'] must be a dict, not list"),
    (dict(meta={"tarv": {"engine": "script"}}), ValueError,
     "meta['tarv']['engine'] must be one of fetch, render, not 'script'"),
    (dict(meta={"tarv": {"colour": "red"}}), TypeError, "meta['tarv'] has an unknown key 'colour'"),
    (dict(meta={"tarv": {"headers": {}}}), TypeError,
     "meta['tarv'] must not set 'headers': it comes from the request"),
    (dict(meta={"tarv": {"snapshot": "yes"}}), TypeError, "option 'snapshot' must be a bool, not str"),
])
def test_requests_refused_before_sending(handler: DownloadHandler, request_args: Dict[str, Any],
                                         error: type, message: str) -> None:
    with pytest.raises(error) as raised:
        handler.request_options(Request(URL, **request_args))
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_handler_settings_are_checked() -> None:
    with pytest.raises(ValueError) as raised:
        DownloadHandler.from_crawler(get_crawler(settings_dict={"TARV_ENGINE": "chrome"}))
    assert str(raised.value) == "TARV_ENGINE must be one of fetch, render, not 'chrome'"
    with pytest.raises(ValueError) as raised:
        DownloadHandler.from_crawler(get_crawler(settings_dict={"TARV_SERVERS": {"fetch": -1}}))
    assert str(raised.value) == "TARV_SERVERS must map an engine to a positive pid, not -1"
