#!/usr/bin/env python3
"""Figure 10: Scrapy with tarv.scrapy.DownloadHandler (fetch engine) against
Scrapy with its own downloader, over the 100-ms site (tarvbench/slowsite.py).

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


def child(spec_path):
    """One crawl (in a child process): writes its figures to plan["out"]."""
    import scrapy
    from scrapy import signals
    from scrapy.crawler import CrawlerProcess

    with open(spec_path) as f:
        plan = json.load(f)
    seen = {"pages": 0, "failed": 0, "opened": None, "last": None}

    class AllPages(scrapy.Spider):
        name = "all_pages"

        async def start(self):
            for url in plan["urls"]:
                yield scrapy.Request(url, callback=self.parse, errback=self.failed, dont_filter=True)

        def parse(self, response):
            seen["pages"] += response.status == 200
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
        json.dump({"pages": seen["pages"], "failed": seen["failed"],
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
    if downloader == "tarv":
        settings["DOWNLOAD_HANDLERS"] = {"http": "tarv.scrapy.DownloadHandler",
                                         "https": "tarv.scrapy.DownloadHandler"}
    plan = os.path.join(work, "plan.json")
    out = os.path.join(work, "out.json")
    with open(plan, "w") as f:
        json.dump({"settings": settings, "urls": urls, "out": out}, f)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"),
               TARV_BROWSER_SERVER=os.path.join(build, "server", "browser-server"))
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(name, None)
    from tarvbench.load import Meter
    with Meter() as meter:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", plan], env=env,
                              capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise RuntimeError("the %s crawl failed (%d): %s" % (downloader, done.returncode, done.stderr[-3000:]))
    with open(out) as f:
        result = json.load(f)
    result["foreign_load"] = meter.mean()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--pages", type=int, default=2000)
    parser.add_argument("--concurrency", default="64,256")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", help="write every crawl's figures here (JSON)")
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return 0
    from tarvbench.slowsite import SlowSite

    build = os.path.abspath(args.build)
    levels = [int(level) for level in args.concurrency.split(",")]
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


if __name__ == "__main__":
    sys.exit(main())
