"""A Scrapy download handler that gets pages through browser-server: fetched
by the fetch engine or rendered in headless Chromium by the render engine.

    # settings.py
    DOWNLOAD_HANDLERS = {"http": "tarv.scrapy.DownloadHandler", "https": "tarv.scrapy.DownloadHandler"}
    TARV_ENGINE = "fetch"           # engine of requests whose meta names none
    TARV_SERVERS = {}               # engine -> pid of a server started elsewhere
    TARV_SERVER_ARGS = {"render": ["--render-pages", "4"]}

    # in a spider
    yield scrapy.Request(url, meta={"tarv": {"engine": "render", "snapshot": True}})

Each request runs whole (Push, then Pop) on one thread of the handler's own
pool, sized to CONCURRENT_REQUESTS; the reactor (asyncio's or Twisted's
own) only waits for the outcome, never longer than the request's
download_timeout. Servers the handler starts are restarted when they die
and stopped when the crawl ends.

The modules: handler (the flow), request_options (what a request becomes),
responses (what a page becomes), failures (what a failure becomes).
This package imports Scrapy: `import tarv` does not import it.
"""
from .failures import DownloadFailed, DownloadRejected, DownloadTimeout, failure_for
from .handler import DownloadHandler
from .responses import response_for

__all__ = ["DownloadHandler", "DownloadFailed", "DownloadRejected", "DownloadTimeout", "failure_for",
           "response_for"]
