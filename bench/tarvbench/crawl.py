"""Fig. 9: a crawl at the speed of the network. The slow site
(tests/support/slow_site.py, in a process of its own) answers every page after 100 ms;
FetchBridge with C threads against browser-server --engine fetch (its
default flags, a fresh server for each C), pycurl's CurlMulti with C in
flight, and Scrapy's own downloader with C requests in flight, for C = 16,
256 and 1024; interleaved, one C after the other.

Each measurement reports the pages per second of the whole pass, the peak
resident memory of the client and of the server (each with its
descendants, sampled every 50 ms; the client's also from its own rusage)
and the processor time per page of client, server and site over the pass
(from /proc/<pid>/stat, read by the client at the pass's start and end)."""
import collections
import os

from . import accounting, processes, stats

CONCURRENCY = (16, 256, 1024)
# Passes over all the pages for each C: a pass at C = 1024 lasts a few
# tenths of a second at best, so it is made three times.
PASSES = {16: 1, 256: 2, 1024: 3}
PAGES = 2000
CRAWLERS = ("bridge", "pycurl", "scrapy")
NAMES = {"bridge": "FetchBridge", "pycurl": "pycurl CurlMulti", "scrapy": "Scrapy's downloader"}


def _ini(ctx, threads):
    path = os.path.join(ctx.temporary, "curl-%d.ini" % threads)
    with open(path, "w") as out:
        out.write("[Tarv.browser.curl.Client]\nmaxThread=%d\n" % threads)
    return path


def _resources(series, peaks):
    """Per page: processor time of each process tree over the passes; the
    peak resident memory of client and server."""
    pages = sum(series["pass_pages"]) or 1
    wall = sum(series["pass_wall_ns"]) / 1e9
    cpu = collections.Counter()
    for per_pass in series.get("pass_cpu_s", []):
        cpu.update(per_pass)
    return {"cpu_us_per_page": {name: 1e6 * seconds / pages for name, seconds in cpu.items()},
            "cpu_s": dict(cpu),
            "busy_cores": sum(cpu.values()) / wall if wall else None,
            "rss_peak_bytes": peaks}


def group(ctx, pages_row):
    if "fetch" not in ctx.engines:
        return {"rows": [dict(fig="9", key="crawl9", label="fetch engine", unit="pages/s", not_built=True)]}
    env_python = ctx.bench_python()
    pages = max(100, int(PAGES * ctx.scale))
    site = processes.SlowSiteProcess(pages, ctx.python)
    try:
        urls = os.path.join(ctx.temporary, "slow-urls.txt")
        with open(urls, "w") as out:
            out.write("".join(site.url(n) + "\n" for n in range(pages)))
        client = os.path.join(ctx.bench_dir, "clients", "pyclient.py")
        scrapy_client = os.path.join(ctx.bench_dir, "clients", "scrapyclient.py")
        rows, resources = [], []
        for c in CONCURRENCY:
            warm = min(c, pages)
            passes = str(PASSES[c])
            for crawler in CRAWLERS:
                out = ctx.out("crawl9-%s-%d" % (crawler, c))
                peaks = accounting.PeakMemory({"site": site.pid})
                server = None
                try:
                    if crawler == "bridge":
                        log = os.path.join(ctx.temporary, "server-fetch9-%d.log" % c)
                        server = processes.browser_server(ctx.server_binary(), "fetch", None, log)
                        peaks.add("server", server.pid)
                        command = [ctx.python, client, "crawl-bridge", "--module", "FetchBridge", "--pid",
                                   str(server.pid), "--urls", urls, "--threads", str(c), "--passes", passes,
                                   "--warmup", str(warm), "--name", "FetchBridge",
                                   "--watch", "server=%d,site=%d" % (server.pid, site.pid), "--out", out]
                        env = {"PYTHONPATH": os.path.join(ctx.build, "python"), "TARV_BROWSER_CURL_CONFIG":
                               _ini(ctx, c)}
                    elif crawler == "pycurl":
                        command = [ctx.python, client, "crawl-pycurl", "--urls", urls, "--threads", str(c),
                                   "--passes", passes, "--warmup", str(warm), "--name", "pycurl",
                                   "--watch", "site=%d" % site.pid, "--out", out]
                        env = None
                    else:
                        command = [env_python, scrapy_client, "--urls", urls, "--concurrency", str(c),
                                   "--passes", passes, "--warmup", str(warm), "--watch", "site=%d" % site.pid,
                                   "--out", out]
                        env = None
                    with peaks:
                        series, peak = processes.run_measured(command, out, env=env, peaks=peaks)
                finally:
                    if server is not None:
                        server.stop()
                peak.pop("client_cpu_s", None)
                merged = stats.merge(series)
                merged["pass_cpu_s"] = series[0].get("pass_cpu_s", [])
                row = pages_row("9", "crawl9_%s_%d" % (crawler, c), "%s, %d pages at 100 ms, %d in flight" % (
                    NAMES[crawler], pages, c), merged)
                row.update(concurrency=c, crawler=crawler, **_resources(merged, peak))
                rows.append(row)
                print("bench:   fig. 9 %s C=%d: %.0f pages/s, %d errors" % (
                    crawler, c, row["total_rate"] or 0, row["errors"]), flush=True)
    finally:
        site.stop()
    return {"rows": rows, "pages": pages, "delay_ms": 100}
