"""A real Scrapy crawl through tarv.scrapy.DownloadHandler, run as a child
process by the suite: crawl_child.py ORDER.json

ORDER holds "settings" (Scrapy settings), "out" (where the result goes) and
"plan": {"base": site URL, "requests": [REQUEST, ...]} where a REQUEST is
    {"id": name, "path": "/x" or "url": absolute URL, "form": {...} (a POST
     FormRequest), "meta": {...}, "errback": bool, "then": [REQUEST, ...]
     (requested from the callback), "kill": engine (the callback kills this
     process's browser-server of that engine first), "interrupt": N (the
     callback sends this process SIGINT N times, as Ctrl-C pressed N times)}
Every callback and errback writes a record; the result also holds the
crawl's stats, the reactor, the pids of the servers the handler started (from the log
of tarv.server), the threads still alive after the crawl and the pids killed.
"""
import json
import logging
import os
import re
import signal
import sys
import threading
from typing import Any, Dict, Iterator, List

import scrapy
from scrapy.crawler import CrawlerProcess

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from process_table import processes  # noqa: E402


class ServerLog(logging.Handler):
    """Collects the pids of the servers started ("browser-server --engine E serving as PID")."""

    PATTERN = re.compile(r"browser-server --engine (\w+) serving as (\d+)")

    def __init__(self) -> None:
        super().__init__(logging.INFO)
        self.pids: Dict[str, List[int]] = {}

    def emit(self, record: logging.LogRecord) -> None:
        found = self.PATTERN.search(record.getMessage())
        if found:
            self.pids.setdefault(found.group(1), []).append(int(found.group(2)))


def own_server(engine: str) -> int:
    """The pid of this process's browser-server of `engine`."""
    mine = os.getpid()
    for pid, process in processes().items():
        command = process.command
        if process.ppid == mine and command and os.path.basename(command[0]) == "browser-server" \
                and engine in command:
            return pid
    raise RuntimeError("no browser-server --engine %s is a child of this process" % engine)


class PlanSpider(scrapy.Spider):
    name = "plan"

    def __init__(self, plan: Dict[str, Any], records: List[Dict[str, Any]], killed: List[int], **kwargs: Any):
        super().__init__(**kwargs)
        self.plan = plan
        self.records = records
        self.killed = killed

    async def start(self) -> Any:
        for item in self.plan["requests"]:
            yield self.request(item)

    def request(self, item: Dict[str, Any]) -> scrapy.Request:
        url = item.get("url") or self.plan["base"] + item["path"]
        common: Dict[str, Any] = dict(callback=self.parse, meta=dict(item.get("meta", {})), dont_filter=True,
                                      cb_kwargs={"item": item})
        if item.get("errback"):
            common["errback"] = self.failed
        if "form" in item:
            return scrapy.FormRequest(url, formdata=item["form"], **common)
        return scrapy.Request(url, method=item.get("method", "GET"), **common)

    def parse(self, response: scrapy.http.Response, item: Dict[str, Any]) -> Iterator[scrapy.Request]:
        if item.get("kill"):
            pid = own_server(item["kill"])
            os.kill(pid, signal.SIGKILL)
            self.killed.append(pid)
        for _ in range(item.get("interrupt", 0)):
            os.kill(os.getpid(), signal.SIGINT)
        snapshot = response.meta.get("tarv_snapshot", b"")
        self.records.append({
            "id": item["id"], "kind": "response", "url": response.url, "status": response.status,
            "class": type(response).__name__, "flags": response.flags,
            "text": response.text if isinstance(response, scrapy.http.TextResponse) else None,
            "headers": {name.decode(): [v.decode("latin-1") for v in values]
                        for name, values in response.headers.items()},
            "redirect_urls": response.meta.get("redirect_urls"),
            "redirect_reasons": response.meta.get("redirect_reasons"),
            "snapshot": snapshot[:8].hex(), "snapshot_size": len(snapshot),
        })
        for follow in item.get("then", ()):
            yield self.request(follow)

    def failed(self, failure: Any) -> None:
        item = failure.request.cb_kwargs["item"]
        self.records.append({
            "id": item["id"], "kind": "failure",
            "types": ["%s.%s" % (cls.__module__, cls.__qualname__) for cls in type(failure.value).__mro__],
            "error": str(failure.value),
        })


def main() -> None:
    with open(sys.argv[1]) as f:
        order = json.load(f)
    server_log = ServerLog()
    logging.getLogger("tarv.server").addHandler(server_log)
    logging.getLogger("tarv.server").setLevel(logging.INFO)
    records: List[Dict[str, Any]] = []
    killed: List[int] = []
    process = CrawlerProcess(settings=order["settings"])
    crawler = process.create_crawler(PlanSpider)
    process.crawl(crawler, plan=order["plan"], records=records, killed=killed)
    process.start()
    from twisted.internet import reactor
    stats = {key: (value if isinstance(value, (int, float, str)) else str(value))
             for key, value in crawler.stats.get_stats().items()}
    result = {"records": records, "stats": stats, "servers": server_log.pids, "killed": killed,
              "threads": [thread.name for thread in threading.enumerate()],
              "reactor": "%s.%s" % (type(reactor).__module__, type(reactor).__qualname__)}
    with open(order["out"], "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
