#!/usr/bin/env python3
"""Figure 10: Scrapy with tarv.scrapy.DownloadHandler (fetch engine) against
Scrapy with its own downloader, over the 100-ms site (tests/support/slow_site.py).

    build/python-env/bin/python bench/scrapy_bench.py [--build build] [--pages 2000]
        [--concurrency 64,256] [--rounds 3] [--out FILE.json]

Runs in the virtual environment that tools/python-env.sh makes (Scrapy is
not in Debian's interpreter); not part of ctest. The site runs in this
process (a thread); every crawl is a child process: one CrawlerProcess that
requests all pages at once (no link extraction, AutoThrottle and robots.txt
off, CONCURRENT_REQUESTS = CONCURRENT_REQUESTS_PER_DOMAIN = the concurrency,
the asyncio reactor). Per crawl: pages per second (pages over the time from
the spider's opening to its last response), the Scrapy process's own
processor time per page from the spider's opening to its closing (start-up
and imports left out), and that of the browser-server it started (its
child, reaped at its end; its whole life) per page. The downloaders alternate within each
round; the foreign load (processes outside this bench, bench/tarvbench/load.py)
is measured during each crawl. The median of the rounds is printed."""
import argparse
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

DOWNLOADERS = ("scrapy", "tarv")
# The render half: our handler with the render engine against the Playwright
# download handler, both on the headless shell, a fresh browser context per
# page, over pages whose text a script builds.
RENDER_DOWNLOADERS = ("tarv-render", "playwright")
HEADLESS_SHELL = "/usr/lib/chromium/chromium-headless-shell"
RENDERED_MARK = b'<p id="state">rendered</p>'


def request_meta(downloader, n):
    if downloader == "tarv-render":
        return {"tarv": {"engine": "render"}}
    if downloader == "playwright":
        return {"playwright": True, "playwright_context": "page-%d" % n, "playwright_include_page": True}
    return {}


def child(order_path):
    """One crawl (in a child process): writes its figures to plan["out"]."""
    import scrapy
    from scrapy import signals
    from scrapy.crawler import CrawlerProcess

    with open(order_path) as f:
        plan = json.load(f)
    seen = {"pages": 0, "failed": 0, "rendered": 0, "opened": None, "last": None}

    class AllPages(scrapy.Spider):
        name = "all_pages"

        async def start(self):
            for n, url in enumerate(plan["urls"]):
                yield scrapy.Request(url, callback=self.parse, errback=self.failed, dont_filter=True,
                                     meta=request_meta(plan["downloader"], n))

        async def parse(self, response):
            page = response.meta.get("playwright_page")
            if page is not None:  # as ours does: the page and its context go once it is read
                await page.close()
                await page.context.close()
            seen["pages"] += response.status == 200
            seen["rendered"] += RENDERED_MARK in response.body
            seen["last"] = time.monotonic()

        def failed(self, failure):
            seen["failed"] += 1
            seen["last"] = time.monotonic()

    def cpu():
        own = resource.getrusage(resource.RUSAGE_SELF)
        return own.ru_utime + own.ru_stime

    def opened(spider):
        seen["opened"] = time.monotonic()
        seen["cpu_opened"] = cpu()

    def closed(spider):
        seen["cpu_closed"] = cpu()

    process = CrawlerProcess(settings=plan["settings"])
    crawler = process.create_crawler(AllPages)
    crawler.signals.connect(opened, signal=signals.spider_opened)
    crawler.signals.connect(closed, signal=signals.spider_closed)
    process.crawl(crawler)
    process.start()
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(plan["out"], "w") as f:
        json.dump({"pages": seen["pages"], "failed": seen["failed"], "rendered": seen["rendered"],
                   "seconds": seen["last"] - seen["opened"],
                   "cpu": seen["cpu_closed"] - seen["cpu_opened"],
                   "server_cpu": children.ru_utime + children.ru_stime}, f)


def crawl(downloader, concurrency, urls, build, work):
    settings = {
        "CONCURRENT_REQUESTS": concurrency, "CONCURRENT_REQUESTS_PER_DOMAIN": concurrency,
        "AUTOTHROTTLE_ENABLED": False, "ROBOTSTXT_OBEY": False, "TELNETCONSOLE_ENABLED": False,
        "LOG_LEVEL": "WARNING", "DOWNLOAD_TIMEOUT": 60, "RETRY_ENABLED": False, "COOKIES_ENABLED": False,
        "TWISTED_REACTOR": "twisted.internet.asyncioreactor.AsyncioSelectorReactor",
    }
    if downloader in ("tarv", "tarv-render"):
        settings["DOWNLOAD_HANDLERS"] = {"http": "tarv.scrapy.DownloadHandler",
                                         "https": "tarv.scrapy.DownloadHandler"}
        settings["TARV_SERVER_ARGS"] = {"render": ["--render-pages", str(concurrency)]}
    elif downloader == "playwright":
        settings["DOWNLOAD_HANDLERS"] = {"http": "scrapy_playwright.handler.ScrapyPlaywrightDownloadHandler",
                                         "https": "scrapy_playwright.handler.ScrapyPlaywrightDownloadHandler"}
        settings["PLAYWRIGHT_BROWSER_TYPE"] = "chromium"
        settings["PLAYWRIGHT_LAUNCH_OPTIONS"] = {"executable_path": HEADLESS_SHELL, "headless": True}
        settings["PLAYWRIGHT_MAX_CONTEXTS"] = concurrency
    plan = os.path.join(work, "plan.json")
    out = os.path.join(work, "out.json")
    with open(plan, "w") as f:
        json.dump({"settings": settings, "urls": urls, "out": out, "downloader": downloader}, f)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"),
               TARV_BROWSER_SERVER=os.path.join(build, "server", "browser-server"))
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(name, None)
    from tarvbench.accounting import PeakMemory
    from tarvbench.load import Meter
    with Meter() as meter, PeakMemory(track_cpu=True) as peak, tempfile.TemporaryFile("w+") as errors:
        process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", plan], env=env,
                                   stdout=subprocess.DEVNULL, stderr=errors, text=True)
        # The whole tree: Scrapy, and the server or the browser it started.
        peak.add("crawl", process.pid)
        returncode = process.wait(timeout=900)
        errors.seek(0)
        if returncode != 0:
            raise RuntimeError("the %s crawl failed (%d): %s" % (downloader, returncode, errors.read()[-3000:]))
    with open(out) as f:
        result = json.load(f)
    result["foreign_load"] = meter.mean()
    result["peak_rss_mib"] = peak.bytes["crawl"] / (1024 * 1024)
    result["tree_cpu"] = peak.cpu.get("crawl", 0.0)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--render", action="store_true",
                        help="the render half: tarv's render engine against scrapy-playwright "
                             "(defaults then: --pages 200 --concurrency 4,8)")
    parser.add_argument("--pages", type=int)
    parser.add_argument("--concurrency")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", help="write every crawl's figures here (JSON)")
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return 0
    if args.render:
        return render_half(args)
    import tarvbench  # noqa: F401 (puts the slow site on sys.path)
    from slow_site import SlowSite

    build = os.path.abspath(args.build)
    args.pages = args.pages or 2000
    levels = [int(level) for level in (args.concurrency or "64,256").split(",")]
    runs = []
    with SlowSite(pages=args.pages) as site, tempfile.TemporaryDirectory(prefix="scrapy-bench-") as work:
        urls = site.urls()
        for round_ in range(args.rounds):
            for concurrency in levels:
                order = DOWNLOADERS if round_ % 2 == 0 else DOWNLOADERS[::-1]
                for downloader in order:
                    result = crawl(downloader, concurrency, urls, build, work)
                    result.update(downloader=downloader, concurrency=concurrency, round=round_)
                    runs.append(result)
                    print("round %d  %-6s  %4d  %5d pages  %6.1f pages/s  %6.2f ms CPU/page  (server %5.2f)  "
                          "foreign load %.2f" % (round_ + 1, downloader, concurrency, result["pages"],
                                                 result["pages"] / result["seconds"],
                                                 1000 * result["cpu"] / result["pages"],
                                                 1000 * result["server_cpu"] / result["pages"],
                                                 result["foreign_load"]), flush=True)
    print()
    print("| downloader | concurrency | pages/s | Scrapy CPU ms/page | browser-server CPU ms/page | foreign load |")
    print("|---|---|---|---|---|---|")
    for concurrency in levels:
        for downloader in DOWNLOADERS:
            mine = [run for run in runs if run["downloader"] == downloader and run["concurrency"] == concurrency]
            rate = statistics.median(run["pages"] / run["seconds"] for run in mine)
            cpu = statistics.median(1000 * run["cpu"] / run["pages"] for run in mine)
            server = statistics.median(1000 * run["server_cpu"] / run["pages"] for run in mine)
            load = statistics.median(run["foreign_load"] for run in mine)
            print("| %s | %d | %.0f | %.2f | %s | %.2f |" % (
                "Scrapy + tarv (fetch)" if downloader == "tarv" else "Scrapy's own (HTTP/1.1)", concurrency, rate,
                cpu, "%.2f" % server if downloader == "tarv" else "-", load))
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"machine": {"processor": platform.processor(), "cores": os.cpu_count(),
                                   "python": platform.python_version()},
                       "pages": args.pages, "runs": runs}, f, indent=1)
    return 0


class RenderSite:
    """Pages whose list and state a script builds before the load event
    (tarvbench/nginx_site.py's render pages), served by the standard library's
    threaded HTTP server on a free loopback port."""

    def __init__(self, pages, root):
        import http.server
        import threading
        from tarvbench import nginx_site

        with open(os.path.join(root, "app.js"), "w") as out:
            out.write(nginx_site.RENDER_SCRIPT)
        for n in range(pages):
            with open(os.path.join(root, "r%03d.html" % n), "w") as out:
                out.write(nginx_site._render_page(n))

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **k):
                super().__init__(*a, directory=root, **k)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.urls = ["http://127.0.0.1:%d/r%03d.html" % (self.server.server_address[1], n) for n in range(pages)]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def render_half(args):
    build = os.path.abspath(args.build)
    pages = args.pages or 200
    levels = [int(level) for level in (args.concurrency or "4,8").split(",")]
    runs = []
    with tempfile.TemporaryDirectory(prefix="scrapy-render-bench-") as work:
        site = RenderSite(pages, work)
        try:
            for round_ in range(args.rounds):
                for concurrency in levels:
                    order = RENDER_DOWNLOADERS if round_ % 2 == 0 else RENDER_DOWNLOADERS[::-1]
                    for downloader in order:
                        result = crawl(downloader, concurrency, site.urls, build, work)
                        result.update(downloader=downloader, concurrency=concurrency, round=round_)
                        runs.append(result)
                        print("round %d  %-11s  %2d  %4d pages (%4d rendered)  %6.2f pages/s  peak %5.0f MiB  "
                              "%6.1f ms CPU/page (all processes)  foreign load %.2f"
                              % (round_ + 1, downloader, concurrency, result["pages"], result["rendered"],
                                 result["pages"] / result["seconds"], result["peak_rss_mib"],
                                 1000 * result["tree_cpu"] / max(1, result["pages"]), result["foreign_load"]),
                              flush=True)
        finally:
            site.close()
    print()
    print("| downloader | in flight | pages/s | rendered | peak resident MiB (Scrapy + browser) "
          "| CPU ms/page (all processes) | foreign load |")
    print("|---|---|---|---|---|---|---|")
    for concurrency in levels:
        for downloader in RENDER_DOWNLOADERS:
            mine = [run for run in runs if run["downloader"] == downloader and run["concurrency"] == concurrency]
            print("| %s | %d | %.1f | %d/%d | %.0f | %.0f | %.2f |" % (
                "Scrapy + tarv (render)" if downloader == "tarv-render" else "Scrapy + scrapy-playwright",
                concurrency, statistics.median(run["pages"] / run["seconds"] for run in mine),
                min(run["rendered"] for run in mine), pages, max(run["peak_rss_mib"] for run in mine),
                statistics.median(1000 * run["tree_cpu"] / max(1, run["pages"]) for run in mine),
                statistics.median(run["foreign_load"] for run in mine)))
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"pages": pages, "runs": runs}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
