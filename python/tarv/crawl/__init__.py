"""A crawl across many machines on Celery: one worker and one browser
server per node, a shared state in Redis, WARC files per worker process.

    python -m tarv.crawl worker --broker URL --state URL --out DIR [--engine fetch|render] [--concurrency N]
    python -m tarv.crawl start --broker URL --state URL --start URL [--max-pages N] [--same-host] [--option K=V]
    python -m tarv.crawl status --state URL [--follow]

Needs the extra `crawl` (Celery, redis, warcio); `import tarv` never imports
them. docs/cluster.md tells how to run it and what it guarantees."""
from __future__ import annotations

from ..errors import CrawlError, Unreachable

__all__ = ["CrawlError", "Unreachable"]
