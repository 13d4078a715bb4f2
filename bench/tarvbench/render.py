"""Fig. 7: RenderBridge against playwright-core, both driving the same
Chromium binary with the render engine's flags, the same pages, the same
number of pages in flight, without and with a snapshot; once on the render
engine's default binary (the headless shell) and once on the full
/usr/bin/chromium (named to the server by TARV_CHROMIUM, to playwright-core
by its executable path)."""
import json
import os
import re
import subprocess

from . import accounting, processes

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIMITS = os.path.join(ROOT, "server", "engines", "render", "detail", "RenderLimits.hpp")
# playwright-core sets these itself (it speaks to Chromium over its own pipe).
LEFT_TO_PLAYWRIGHT = ("--headless", "--remote-debugging-pipe")


def engine_settings():
    """The render engine's Chromium flags and viewport, read from its own
    header so that both sides start Chromium alike."""
    with open(LIMITS) as header:
        text = header.read()
    block = re.search(r"kChromiumFlags\[\]\s*=\s*\{(.*?)\};", text, re.S).group(1)
    block = re.sub(r"//[^\n]*", "", block)
    flags = [re.sub(r'"\s*"', "", item).strip().strip('"')
             for item in re.findall(r'"(?:[^"\\]|\\.)*"(?:\s*"(?:[^"\\]|\\.)*")*', block)]
    width = int(re.search(r"kViewportWidth\s*=\s*(\d+)", text).group(1))
    height = int(re.search(r"kViewportHeight\s*=\s*(\d+)", text).group(1))
    flags = [f for f in flags if f not in LEFT_TO_PLAYWRIGHT]
    flags.append("--window-size=%d,%d" % (width, height))
    return flags, width, height


def default_binary():
    """The render engine's first candidate binary (when TARV_CHROMIUM is
    not set), read from its header."""
    with open(LIMITS) as header:
        text = header.read()
    return re.search(r'kChromiumCandidates\[\]\s*=\s*\{\s*"([^"]+)"', text).group(1)


# The full browser, named through TARV_CHROMIUM.
FULL_BINARY = "/usr/bin/chromium"

# Passes over all the pages per measurement (one with --quick).
PASSES = 2

# What the render engine logs for a page taken before its load event.
CUT_SHORT = "did not finish loading within keep"


def _log_size(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


def _count_since(path, offset, text):
    with open(path, errors="replace") as log:
        log.seek(offset)
        return log.read().count(text)


def ensure_playwright(folder):
    if not os.path.isdir(os.path.join(folder, "node_modules", "playwright-core")):
        done = subprocess.run(["npm", "install", "--no-audit", "--no-fund"], cwd=folder, capture_output=True,
                              text=True, timeout=600)
        if done.returncode != 0:
            raise processes.BenchError("npm install playwright-core failed: " + done.stderr.strip()[-400:])


def group(ctx, urls, in_flight, pages_row, interleave):
    folder = os.path.join(ctx.bench_dir, "render")
    ensure_playwright(folder)
    flags, width, height = engine_settings()
    client = os.path.join(ctx.bench_dir, "clients", "pyclient.py")
    warm = 2 * in_flight
    passes = PASSES if ctx.scale >= 1 else 1
    pages = sum(1 for line in open(urls) if line.strip())
    shell = default_binary()
    # Each server is told its binary, so that a TARV_CHROMIUM of the caller's
    # does not change what "default" measures.
    binaries = (("shell", shell, {"TARV_CHROMIUM": shell}), ("full", FULL_BINARY, {"TARV_CHROMIUM": FULL_BINARY}))

    def bridge(binary, env, snapshot):
        def run():
            server = ctx.server("render", in_flight, env=env, name="render-" + binary)
            seen = _log_size(server.log_file)
            out = ctx.out("render-bridge")
            command = [ctx.python, client, "crawl-bridge", "--module", "RenderBridge", "--pid", str(server.pid),
                       "--urls", urls, "--threads", str(in_flight), "--passes", str(passes), "--warmup", str(warm),
                       "--options", json.dumps({"snapshot": snapshot, "delay": 0, "keep": 0}), "--name",
                       "RenderBridge", "--watch", "server=%d" % server.pid, "--out", out]
            series = processes.run_program(command, out, env=ctx.module_env("RenderBridge"))[0]
            series["cut_short"] = _count_since(server.log_file, seen, CUT_SHORT)
            # The server's processor time includes its Chromium's (its descendants).
            cpu = {}
            for per_pass in series.get("pass_cpu_s", []):
                for name, seconds in per_pass.items():
                    cpu[name] = cpu.get(name, 0.0) + seconds
            series["cpu_ms_per_page"] = {name: 1e3 * seconds / max(1, sum(series["pass_pages"]))
                                         for name, seconds in cpu.items()}
            return series
        return run

    def playwright(path, snapshot):
        def run():
            out = ctx.out("render-playwright")
            command = ["node", os.path.join(folder, "render.js"), "--urls", urls, "--in-flight", str(in_flight),
                       "--passes", str(passes), "--warmup", str(warm), "--snapshot", "1" if snapshot else "0",
                       "--flags", json.dumps(flags), "--width", str(width), "--height", str(height),
                       "--executable", path, "--out", out]
            # node and its Chromium (all its processes) over the whole run
            # (start, warm-up and passes), per page fetched: the tree's time
            # sampled every 100 ms while it runs (the last sample misses at
            # most that much), or node's rusage when that is more (it holds
            # the Chromium processes reaped through node, and misses those
            # that are not).
            with accounting.PeakMemory(interval=0.1, track_cpu=True) as tree:
                series, used = processes.run_measured(command, out, cwd=folder, peaks=tree)
            series = series[0]
            seconds = max(used["client_cpu_s"], tree.cpu.get("client", 0.0))
            series["cpu_ms_per_page"] = {"client": 1e3 * seconds / max(1, warm + sum(series["pass_pages"]))}
            return series
        return run

    def stop(binary):
        def run():
            ctx.stop_server("render-" + binary)
            return {}
        return run

    # One round, back to back: a pass of RenderBridge lasts as long as its
    # pages take. One binary after the other, its server stopped after it.
    measurements = []
    cpu = {}  # measurement -> processor ms per page (merging the rounds drops it)

    def kept(key, run):
        def wrapped():
            series = run()
            if "cpu_ms_per_page" in series:
                cpu[key] = series["cpu_ms_per_page"]
            return series
        return key, wrapped

    for binary, path, env in binaries:
        measurements += [kept("bridge_dom_" + binary, bridge(binary, env, False)),
                         kept("playwright_dom_" + binary, playwright(path, False)),
                         kept("bridge_snapshot_" + binary, bridge(binary, env, True)),
                         kept("playwright_snapshot_" + binary, playwright(path, True)),
                         ("stop_" + binary, stop(binary))]
    merged = interleave(1, measurements)
    rows = []
    for binary, path, _ in binaries:
        what = "headless shell (default)" if binary == "shell" else "full chromium"
        rows += [
            pages_row("7", "render_bridge_dom_" + binary, "RenderBridge, %s, %d pages with scripts, %d in flight, "
                      "DOM" % (what, pages, in_flight), merged["bridge_dom_" + binary]),
            pages_row("7", "playwright_dom_" + binary, "playwright-core, %s, same pages, %d in flight, DOM" % (
                what, in_flight), merged["playwright_dom_" + binary]),
            pages_row("7", "render_bridge_snapshot_" + binary, "RenderBridge, %s, snapshot true (PNG)" % what,
                      merged["bridge_snapshot_" + binary]),
            pages_row("7", "playwright_snapshot_" + binary, "playwright-core, %s, with a PNG screenshot" % what,
                      merged["playwright_snapshot_" + binary]),
        ]
    for row in rows:
        key = row["key"].replace("render_bridge_", "bridge_").replace("playwright_", "playwright_")
        if key in cpu:
            row["cpu_ms_per_page"] = cpu[key]
    return {"rows": rows, "chromium_flags": flags, "binaries": {b: p for b, p, _ in binaries}}
