"""Fig. 9's third crawler: Scrapy's own downloader (its HTTP/1.1 handler on
Twisted) fetching every URL of a file, C requests in flight.

  scrapyclient.py --urls FILE --concurrency C --passes K --out FILE
                  [--warmup N] [--watch NAME=PID,...]

CONCURRENT_REQUESTS and CONCURRENT_REQUESTS_PER_DOMAIN are both C (the
per-domain default of 8 would cap it otherwise); AutoThrottle, robots.txt,
retries, cookies and the telnet console are off, the download delay is 0.
The pages are only counted (no parsing, no items), as the other crawlers of
fig. 9 only fetch. A warm-up crawl of the first N URLs, then K crawls of all
of them, one after the other in the same process (CrawlerRunner). Writes
{"series": [...]} in the shape of pyclient.py's crawls, with the processor
time of this process and of the watched ones over each pass.

Run in the bench's virtual environment (the pinned extra scrapy).
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tarvbench import accounting  # noqa: E402

import scrapy  # noqa: E402
from scrapy import signals  # noqa: E402
from scrapy.crawler import CrawlerRunner  # noqa: E402
from scrapy.utils.reactor import install_reactor  # noqa: E402

REACTOR = "twisted.internet.asyncioreactor.AsyncioSelectorReactor"


def settings(concurrency):
    return {
        "CONCURRENT_REQUESTS": concurrency,
        "CONCURRENT_REQUESTS_PER_DOMAIN": concurrency,
        "CONCURRENT_REQUESTS_PER_IP": 0,
        "AUTOTHROTTLE_ENABLED": False,
        "ROBOTSTXT_OBEY": False,
        "RETRY_ENABLED": False,
        "COOKIES_ENABLED": False,
        "TELNETCONSOLE_ENABLED": False,
        "DOWNLOAD_DELAY": 0,
        "RANDOMIZE_DOWNLOAD_DELAY": False,
        "LOG_LEVEL": "ERROR",
        "TWISTED_REACTOR": REACTOR,
    }


class Pages(scrapy.Spider):
    """Requests every URL given; counts each answer's completion time."""
    name = "fig9"

    def __init__(self, urls, record, **kwargs):
        super().__init__(**kwargs)
        self.urls = urls
        self.record = record

    async def start(self):
        for url in self.urls:
            yield scrapy.Request(url, callback=self.page, errback=self.failed, dont_filter=True)

    def page(self, response):
        self.record.done(response.status == 200 and len(response.body) > 0)

    def failed(self, failure):
        self.record.done(False)


class Record:
    """One pass: begins when the spider opens, each answer adds a completion."""

    def __init__(self, watched):
        self.watched = watched
        self.start = None
        self.cpu = None
        self.ends = []
        self.durations = []
        self.errors = 0
        self.wall = 0

    def opened(self, spider):
        self.cpu = self._cpu()
        self.start = time.perf_counter_ns()

    def done(self, ok):
        now = time.perf_counter_ns()
        if ok:
            self.ends.append(now - self.start)
        else:
            self.errors += 1

    def closed(self, spider):
        self.wall = (self.ends[-1] if self.ends else time.perf_counter_ns() - self.start)
        before, self.cpu = self.cpu, self._cpu()
        self.cpu = {name: round(self.cpu[name] - before[name], 3) for name in self.cpu}

    def _cpu(self):
        now = {"client": accounting.cpu_seconds(os.getpid())}
        for name, pid in self.watched.items():
            now[name] = accounting.cpu_seconds(pid)
        return now


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--urls", required=True)
    parser.add_argument("--concurrency", type=int, required=True)
    parser.add_argument("--passes", type=int, default=1)
    parser.add_argument("--warmup", type=int, default=0)
    parser.add_argument("--watch", default="")
    parser.add_argument("--name", default="Scrapy")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    watched = {}
    for item in filter(None, args.watch.split(",")):
        name, pid = item.split("=")
        watched[name] = int(pid)
    with open(args.urls) as source:
        urls = [line.strip() for line in source if line.strip()]

    install_reactor(REACTOR)
    from twisted.internet import defer, reactor

    runner = CrawlerRunner(settings(args.concurrency))
    records = []

    @defer.inlineCallbacks
    def crawl():
        try:
            batches = ([urls[:args.warmup]] if args.warmup else []) + [urls] * args.passes
            for index, batch in enumerate(batches):
                record = Record(watched)
                crawler = runner.create_crawler(Pages)
                crawler.signals.connect(record.opened, signal=signals.spider_opened)
                crawler.signals.connect(record.closed, signal=signals.spider_closed)
                yield runner.crawl(crawler, urls=batch, record=record)
                if index >= (1 if args.warmup else 0):
                    records.append(record)
        finally:
            reactor.stop()

    crawl()
    reactor.run()
    if len(records) != args.passes:
        sys.exit("scrapyclient: %d of %d passes ran" % (len(records), args.passes))
    series = {
        "name": args.name, "threads": args.concurrency, "wall_ns": sum(r.wall for r in records),
        "errors": sum(r.errors for r in records), "durations_ns": [], "ends_ns": [],
        "pass_wall_ns": [r.wall for r in records], "pass_pages": [len(r.ends) for r in records],
        "pass_ends_ns": [r.ends for r in records], "pass_cpu_s": [r.cpu for r in records],
    }
    with open(args.out, "w") as out:
        json.dump({"series": [series]}, out)


if __name__ == "__main__":
    main()
