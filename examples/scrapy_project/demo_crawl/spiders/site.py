"""Crawls the demo site: every page fetched (links followed), and every page
rendered in headless Chromium as well, with a snapshot.

    scrapy crawl site -a start=http://127.0.0.1:PORT/ -O pages.jsonl [-a snapshots=DIR]
"""
import os
from typing import Any, Dict, Iterator, Optional
from urllib.parse import urlsplit

import scrapy
from scrapy.http import Response

RENDER = {"tarv": {"engine": "render", "snapshot": True, "disable": "font"}}


class SiteSpider(scrapy.Spider):
    name = "site"

    def __init__(self, start: str, snapshots: Optional[str] = None, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.start_url = start
        self.host = urlsplit(start).netloc
        self.snapshots = snapshots

    async def start(self) -> Any:
        yield scrapy.Request(self.start_url, callback=self.parse_fetched)

    def parse_fetched(self, response: Response) -> Iterator[Any]:
        yield self.item(response, "fetch")
        # The same page once more, rendered (the duplicate filter would drop the same request).
        yield response.request.replace(callback=self.parse_rendered, meta=dict(RENDER), dont_filter=True)
        for href in response.css("a::attr(href)").getall():
            url = response.urljoin(href)
            if urlsplit(url).netloc == self.host:
                yield scrapy.Request(url, callback=self.parse_fetched)

    def parse_rendered(self, response: Response) -> Iterator[Dict[str, Any]]:
        item = self.item(response, "render")
        snapshot = response.meta.get("tarv_snapshot", b"")
        item["snapshot_bytes"] = len(snapshot)
        if self.snapshots and snapshot:
            os.makedirs(self.snapshots, exist_ok=True)
            name = (urlsplit(response.url).path.strip("/") or "index").replace("/", "_") + ".png"
            with open(os.path.join(self.snapshots, name), "wb") as f:
                f.write(snapshot)
        yield item

    def item(self, response: Response, engine: str) -> Dict[str, Any]:
        return {
            "engine": engine,
            "requested": response.request.url,
            "url": response.url,
            "path": urlsplit(response.url).path,
            "status": response.status,
            "title": response.css("title::text").get(),
            "content": response.css("#content::text").get(),
            "redirect_urls": response.meta.get("redirect_urls", []),
            "flags": response.flags,
        }
