"""tarv.scrapy.DownloadHandler in real Scrapy crawls of a local site, under
the asyncio reactor and under Twisted's own (epoll) reactor."""
from __future__ import annotations

import subprocess
import sys

import pytest
from scrapy.downloadermiddlewares.httpcompression import ACCEPTED_ENCODINGS

from conftest import REACTORS, SCRIPT_TEXT, Site, crawl, leftovers, needs_chromium
from local_http import unused_port

reactors = pytest.mark.parametrize("reactor", sorted(REACTORS))

RETRY_TIMES = 2  # Scrapy's default: three tries in all


def test_import_tarv_leaves_scrapy_out() -> None:
    found = subprocess.run([sys.executable, "-c", "import sys, tarv; print('scrapy' in sys.modules, "
                            "'twisted' in sys.modules)"], capture_output=True, text=True, timeout=60)
    assert found.returncode == 0, found.stderr
    assert found.stdout.split() == ["False", "False"]


@needs_chromium
@reactors
def test_crawl(site: Site, reactor: str) -> None:
    base = site.url
    refused_url = "http://127.0.0.1:%d/" % unused_port()
    plan = {"base": base, "requests": [
        {"id": "fetched", "path": "/page/1", "then": [{"id": "headers", "path": "/echo-headers"}]},
        {"id": "js-fetched", "path": "/js"},
        {"id": "js-rendered", "path": "/js", "meta": {"tarv": {"engine": "render", "snapshot": True,
                                                               "disable": "image,font"}}},
        {"id": "missing-allowed", "path": "/missing", "meta": {"handle_httpstatus_list": [404]}},
        {"id": "missing", "path": "/missing"},
        {"id": "unavailable", "path": "/unavailable"},
        {"id": "redirected", "path": "/old"},
        {"id": "not-redirected", "path": "/old?kept",
         "meta": {"dont_redirect": True, "handle_httpstatus_list": [301]}},
        {"id": "form", "path": "/form", "form": {"name": "tarv", "n": "1"}},
        {"id": "form-rendered", "path": "/form?render", "form": {"name": "tarv"},
         "meta": {"tarv": {"engine": "render"}}},
        {"id": "cookie-set", "path": "/set-cookie", "then": [{"id": "cookie-sent", "path": "/echo-headers?cookie"}]},
        {"id": "gzip", "path": "/gzip"},
        {"id": "slow", "path": "/slow", "meta": {"download_timeout": 1}, "errback": True},
        {"id": "to-ftp", "path": "/to-ftp", "errback": True},
        {"id": "refused", "url": refused_url, "errback": True},
        {"id": "too-large", "path": "/page/large", "meta": {"download_maxsize": 100}, "errback": True},
        {"id": "put-rendered", "path": "/page/put", "method": "PUT", "meta": {"tarv": {"engine": "render"}},
         "errback": True},
        {"id": "proxy", "path": "/page/proxy", "meta": {"proxy": "http://127.0.0.1:3128"}, "errback": True},
    ]}
    result = crawl(plan, reactor, settings={"RETRY_TIMES": RETRY_TIMES})
    assert result.returncode == 0, result.log[-6000:]
    records = result.records

    fetched = records["fetched"]
    assert (fetched["kind"], fetched["status"], fetched["class"]) == ("response", 200, "HtmlResponse")
    assert fetched["url"] == base + "/page/1"
    assert fetched["flags"] == ["tarv", "fetch"]
    assert "<h1>Page 1</h1>" in fetched["text"]
    assert "Content-Length" not in fetched["headers"]
    # Scrapy's request headers reach the site; its Accept-Encoding does not (the engine negotiates).
    seen = records["headers"]["text"]
    assert "User-Agent: tarv-scrapy-test/" in seen
    assert "Referer: %s/page/1\n" % base in seen
    assert "Accept-Language: en\n" in seen
    assert "Accept-Encoding: %s\n" % b", ".join(ACCEPTED_ENCODINGS).decode() not in seen
    assert "Accept-Encoding: " in seen

    built = '<div id="content">%s</div>' % SCRIPT_TEXT
    assert '<div id="content"></div>' in records["js-fetched"]["text"]
    assert built not in records["js-fetched"]["text"]
    rendered = records["js-rendered"]
    assert rendered["flags"] == ["tarv", "render"]
    assert rendered["class"] == "HtmlResponse"
    assert built in rendered["text"]
    assert rendered["snapshot"] == b"\x89PNG\r\n\x1a\n".hex() and rendered["snapshot_size"] > 1000

    assert (records["missing-allowed"]["status"], records["missing-allowed"]["kind"]) == (404, "response")
    assert "missing" not in records
    assert "Ignoring response <404 %s/missing>: HTTP status code is not handled or not allowed" % base in result.log
    assert result.stats["httperror/response_ignored_status_count/404"] == 1

    assert "unavailable" not in records
    assert site.hits["/unavailable"] == RETRY_TIMES + 1
    assert "Gave up retrying <GET %s/unavailable> (failed %d times): 503 Service Unavailable" \
        % (base, RETRY_TIMES + 1) in result.log
    assert result.stats["httperror/response_ignored_status_count/503"] == 1

    redirected = records["redirected"]
    assert (redirected["status"], redirected["url"]) == (200, base + "/new")
    assert redirected["redirect_urls"] == [base + "/old"]
    assert redirected["redirect_reasons"] == [301]
    kept = records["not-redirected"]
    assert (kept["status"], kept["url"], kept["headers"]["Location"]) == (301, base + "/old?kept", ["/new"])
    assert kept["redirect_urls"] is None

    assert records["form"]["text"] == "POST application/x-www-form-urlencoded name=tarv&n=1"
    assert "POST application/x-www-form-urlencoded name=tarv" in records["form-rendered"]["text"]

    assert "Cookie: flavour=oat\n" in records["cookie-sent"]["text"]

    packed = records["gzip"]
    assert packed["status"] == 200 and "squeeze squeeze" in packed["text"]
    assert "Content-Encoding" not in packed["headers"]

    slow = records["slow"]
    assert slow["kind"] == "failure"
    assert "twisted.internet.error.TimeoutError" in slow["types"]
    assert "scrapy.exceptions.DownloadTimeoutError" in slow["types"]
    assert slow["error"].startswith("Getting %s/slow took longer than 1" % base)
    assert site.hits["/slow"] == RETRY_TIMES + 1

    to_ftp = records["to-ftp"]
    assert to_ftp["types"][0] == "tarv.scrapy.DownloadRejected"
    assert to_ftp["error"] == "browser-server refused %s/to-ftp: scheme" % base
    assert site.hits["/to-ftp"] == 1  # not retried

    too_large = records["too-large"]
    assert too_large["types"][0] == "tarv.scrapy.DownloadRejected"
    assert too_large["error"].startswith("%s/page/large: the body (" % base)
    assert too_large["error"].endswith(" bytes) is larger than download_maxsize (100 bytes)")
    assert site.hits["/page/large"] == 1

    refused = records["refused"]
    assert refused["types"][0] == "tarv.scrapy.DownloadFailed"
    assert "twisted.internet.error.ConnectError" in refused["types"]
    assert refused["error"] == "browser-server refused %s: refused" % refused_url
    assert result.stats["retry/max_reached"] >= 3  # /slow, /unavailable and the refused port

    assert records["put-rendered"]["types"][0] == "scrapy.exceptions.NotSupported"
    assert records["put-rendered"]["error"] == \
        "%s/page/put: the render engine does not send PUT requests (only GET, POST)" % base
    assert records["proxy"]["types"][0] == "scrapy.exceptions.NotSupported"
    assert records["proxy"]["error"] == \
        "%s/page/proxy: browser-server uses no proxy (meta['proxy'] is 'http://127.0.0.1:3128')" % base
    assert site.hits["/page/put"] == 0 and site.hits["/page/proxy"] == 0

    assert sorted(result.server_pids) == ["fetch", "render"]
    assert all(len(pids) == 1 for pids in result.server_pids.values()), (result.server_pids, result.log[-8000:])
    result.check_nothing_left()


@reactors
def test_server_killed_during_crawl(site: Site, reactor: str) -> None:
    pages = 16
    plan = {"base": site.url, "requests": [
        {"id": "page-%d" % n, "path": "/slow-page/%d" % n, **({"kill": "fetch"} if n == 3 else {})}
        for n in range(pages)]}
    result = crawl(plan, reactor, settings={"CONCURRENT_REQUESTS": 4, "RETRY_TIMES": 4})
    assert result.returncode == 0, result.log[-6000:]
    assert len(result.killed) == 1
    assert sorted(result.records) == sorted("page-%d" % n for n in range(pages))
    assert all(record["status"] == 200 for record in result.records.values())
    first, *others = result.server_pids["fetch"]
    assert first == result.killed[0]
    assert len(others) >= 1
    # The requests in flight at the kill failed as connection errors and were retried.
    assert result.stats["downloader/exception_type_count/tarv.scrapy.DownloadFailed"] >= 1
    assert result.stats["retry/count"] == result.stats["downloader/exception_type_count/tarv.scrapy.DownloadFailed"]
    assert "browser-server %d (fetch) is gone: starting another" % first in result.log
    result.check_nothing_left()


@reactors
def test_attached_server_is_left_running(site: Site, reactor: str) -> None:
    import tarv
    with tarv.Server("fetch", args=["--workers", "2"]) as server:
        plan = {"base": site.url, "requests": [{"id": "page", "path": "/page/2"}]}
        result = crawl(plan, reactor, settings={"TARV_SERVERS": {"fetch": server.pid}})
        assert result.returncode == 0, result.log[-6000:]
        assert result.records["page"]["status"] == 200
        assert result.server_pids == {}
        assert server.alive
    result.check_nothing_left()
    assert leftovers(server.pid) == []


@needs_chromium
@pytest.mark.parametrize("interrupts", [1, 2], ids=["graceful", "forced"])
def test_interrupted_crawl_leaves_nothing(site: Site, interrupts: int) -> None:
    """Ctrl-C while a fetch and a render wait on a slow page: once, Scrapy
    lets them finish and closes the handler; twice, it stops at once and the
    servers end with the process."""
    slow = {"download_timeout": 30}
    plan = {"base": site.url, "requests": [
        {"id": "fetch-slow", "path": "/slow", "meta": slow, "errback": True},
        {"id": "render-slow", "path": "/slow?render", "meta": {**slow, "tarv": {"engine": "render"}},
         "errback": True},
        # Rendered: both servers serve when the interrupt comes.
        {"id": "interrupt", "path": "/page/9", "interrupt": interrupts, "meta": {"tarv": {"engine": "render"}}},
    ]}
    result = crawl(plan, "asyncio")
    assert result.returncode == 0, result.log[-6000:]
    assert "interrupt" in result.records
    if interrupts == 1:
        assert result.stats["finish_reason"] == "shutdown"
        assert result.records["fetch-slow"]["status"] == 200
        assert result.records["render-slow"]["status"] == 200
    else:
        assert "Received SIGINT twice, forcing unclean shutdown" in result.log
    assert sorted(result.server_pids) == ["fetch", "render"]
    result.check_nothing_left(threads=interrupts == 1)
