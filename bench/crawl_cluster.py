"""Figure 11: the distributed crawl (tarv.crawl on Celery) against the
100-ms site, one worker then two, each with `--concurrency` pages in
flight, beside a single-process crawl at the same concurrency
(tarv.AsyncClient, the same link extraction and WARC records).

    build/python-env/bin/python bench/crawl_cluster.py [--build build] [--pages 2000] [--concurrency 16]

The site runs in a process of its own; the state is a redis-server of the
run's own on a free port; the broker is the machine's RabbitMQ (a queue
unique to the run) or --broker. Processor time per page is read from
/proc/<pid>/stat for the workers, their browser-servers, the broker and the
state store (the broker's figure includes whatever else uses it). The load
of the rest of the machine is printed beside each row: it shares the cores.
Not part of ctest."""
import argparse
import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

from tarvbench import SLOW_SITE, SUPPORT  # noqa: E402
from local_http import unused_port  # noqa: E402
from process_table import TICKS_PER_SECOND as TICK  # noqa: E402
from process_table import processes, read  # noqa: E402


def cpu_seconds(pid):
    """User + system time of process `pid` (all its threads), in seconds."""
    process = read(pid)
    return process.ticks / TICK if process is not None else 0.0


def find_pid(program):
    """A process whose program is `program` (0: none)."""
    return next((pid for pid, process in processes().items()
                 if process.command and os.path.basename(process.command[0]) == program), 0)


class Busy:
    """The machine's busy processors over an interval, from /proc/stat."""

    def __init__(self):
        self.start = self._sample()

    @staticmethod
    def _sample():
        with open("/proc/stat") as f:
            parts = [int(x) for x in f.readline().split()[1:]]
        return sum(parts) - parts[3] - parts[4], time.monotonic()

    def processors(self):
        busy, now = self._sample()
        return (busy - self.start[0]) / TICK / max(1e-9, now - self.start[1])


def wait_for(check, limit, what):
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit("bench: %s did not happen within %.0f s" % (what, limit))
        time.sleep(0.05)


def single_process(seeds, pages, concurrency, out, env):
    """The baseline, in a child process: its seconds, pages, and the processor time of it and its server."""
    code = r"""
import asyncio, json, os, sys, time
import tarv
from tarv.crawl.links import extract
from tarv.crawl.warc import WarcOutput, page_records
seeds, limit, concurrency, out = sys.argv[1].split(), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

async def crawl(server):
    output = WarcOutput(out, "single")
    seen, queue, done = set(seeds), asyncio.Queue(), 0
    for seed in seeds:
        queue.put_nowait(seed)
    async with tarv.AsyncClient(server, concurrency=concurrency) as client:
        async def one():
            nonlocal done
            while True:
                url = await queue.get()
                try:
                    try:
                        page = await client.get(url, timeout=30)
                    except tarv.BridgeError:
                        continue
                    output.write(page_records(url, page))
                    for link in extract(page.url, page.text, True):
                        if link not in seen and len(seen) < limit:
                            seen.add(link)
                            queue.put_nowait(link)
                    done += 1
                finally:
                    queue.task_done()
        tasks = [asyncio.create_task(one()) for _ in range(concurrency)]
        began = time.monotonic()
        await queue.join()
        elapsed = time.monotonic() - began
        for task in tasks:
            task.cancel()
    output.close()
    return elapsed, done

with tarv.Server("fetch") as server:
    elapsed, done = asyncio.run(crawl(server))
    from process_table import TICKS_PER_SECOND, read
    server_cpu = read(server.pid).ticks / TICKS_PER_SECOND
import resource
usage = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"seconds": elapsed, "done": done, "server_cpu": server_cpu,
                  "crawler_cpu": usage.ru_utime + usage.ru_stime}))
"""
    process = subprocess.Popen([sys.executable, "-c", code, " ".join(seeds), str(pages), str(concurrency), out],
                               stdout=subprocess.PIPE, env=env, text=True)
    stdout, _ = process.communicate(timeout=600)
    if process.returncode != 0:
        raise SystemExit("bench: the single-process crawl failed")
    return json.loads(stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--pages", type=int, default=2000)
    parser.add_argument("--concurrency", type=int, default=16)
    parser.add_argument("--broker", default="amqp://guest:guest@127.0.0.1:5672//")
    parser.add_argument("--delay", type=float, default=0.1)
    # Page n links to the 10 after it: from page 0 alone a crawl is a chain of
    # pages/10 round trips one after the other (at most ~100 pages/s at 100 ms,
    # whatever the concurrency). Seeds every 10th page lift that bound.
    parser.add_argument("--seed-every", type=int, default=10, help="seed pages 0, N, 2N, ... (1: all)")
    args = parser.parse_args()

    env = dict(os.environ)
    modules = os.path.join(os.path.abspath(args.build), "python")
    env["PYTHONPATH"] = os.pathsep.join([modules, SUPPORT])
    env["TARV_BROWSER_SERVER"] = os.path.join(os.path.abspath(args.build), "server", "browser-server")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    sys.path.insert(0, modules)
    from tarv.crawl.state import State

    folder = tempfile.mkdtemp(prefix="tarv-bench-crawl-")
    children = []
    site_port, redis_port = unused_port(), unused_port()
    site = subprocess.Popen(["/usr/bin/python3", SLOW_SITE, "--port",
                             str(site_port), "--pages", str(args.pages), "--delay", str(args.delay)],
                            stdout=subprocess.PIPE, text=True)
    children.append(site)
    site.stdout.readline()
    redis = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
                              "--appendonly", "no", "--dir", folder], stdout=subprocess.DEVNULL)
    children.append(redis)
    state_url = "redis://127.0.0.1:%d/0" % redis_port
    broker_pid = find_pid("beam.smp") if args.broker.startswith("amqp") else 0
    rows = []
    try:
        wait_for(lambda: subprocess.run(["redis-cli", "-p", str(redis_port), "ping"], capture_output=True)
                 .stdout.strip() == b"PONG", 30, "redis-server")
        busy = Busy()
        began = time.monotonic()
        seeds = ["http://127.0.0.1:%d/p/%d" % (site_port, n) for n in range(0, args.pages, args.seed_every)]
        result = single_process(seeds, args.pages, args.concurrency, os.path.join(folder, "single"), env)
        total = time.monotonic() - began
        rows.append({"run": "single process, AsyncClient", "pages": result["done"],
                     "seconds": result["seconds"], "pages_per_s": result["done"] / result["seconds"],
                     "worker_ms": 1000 * result["crawler_cpu"] / result["done"],
                     "server_ms": 1000 * result["server_cpu"] / result["done"],
                     "broker_ms": None, "state_ms": None, "machine_busy": busy.processors(), "wall": total})
        for workers in (1, 2):
            name = "bench-%s" % uuid.uuid4().hex[:8]
            nodes = []
            for n in range(workers):
                log = open(os.path.join(folder, "%s-%d.log" % (name, n)), "w+")
                process = subprocess.Popen(
                    [sys.executable, "-m", "tarv.crawl", "worker", "--broker", args.broker, "--state", state_url,
                     "--name", name, "--out", os.path.join(folder, name, str(n)), "--concurrency",
                     str(args.concurrency)], stdout=log, stderr=subprocess.STDOUT, env=env, text=True)
                children.append(process)
                nodes.append((process, log))
            for process, log in nodes:
                wait_for(lambda: " ready\n" in open(log.name).read(), 120, "worker ready")
            server_pids = [int(open(log.name).readline().split(" server ", 1)[1].split(",")[0]) for _, log in nodes]
            state = State(state_url, name)
            before = {pid: cpu_seconds(pid) for pid in [p.pid for p, _ in nodes] + server_pids +
                      [redis.pid, broker_pid] if pid}
            busy = Busy()
            seeds = [arg for n in range(0, args.pages, args.seed_every)
                     for arg in ("--start", "http://127.0.0.1:%d/p/%d" % (site_port, n))]
            started = subprocess.run([sys.executable, "-m", "tarv.crawl", "start", "--broker", args.broker,
                                      "--state", state_url, "--name", name, *seeds, "--same-host",
                                      "--max-pages", str(args.pages), "--option",
                                      "host_concurrency=%d" % (args.concurrency * workers)],
                                     env=env, capture_output=True, text=True)
            if started.returncode != 0:
                raise SystemExit("bench: start failed: %s" % started.stderr)
            wait_for(lambda: state.status().finished, 600, "the crawl's end")
            # From the seeding (stored by `start`), not from launching `start`,
            # whose interpreter start-up is not the crawl's.
            seconds = time.time() - state.status().started
            machine = busy.processors()
            status = state.status()
            used = {pid: cpu_seconds(pid) - value for pid, value in before.items()}
            done = status.counts["done"]
            rows.append({
                "run": "%d worker%s x %d" % (workers, "s" if workers > 1 else "", args.concurrency),
                "pages": done, "seconds": seconds, "pages_per_s": done / seconds,
                "worker_ms": 1000 * sum(used[p.pid] for p, _ in nodes) / done,
                "server_ms": 1000 * sum(used[pid] for pid in server_pids) / done,
                "broker_ms": 1000 * used[broker_pid] / done if broker_pid else None,
                "state_ms": 1000 * used[redis.pid] / done, "machine_busy": machine,
                "duplicates": status.counts["duplicates"], "failed": status.counts["failed"]})
            for process, log in nodes:
                process.send_signal(signal.SIGTERM)
            for process, log in nodes:
                process.wait(60)
                log.close()
            state.delete()
            state.close()
            subprocess.run([sys.executable, "-m", "tarv.crawl", "clear", "--state", state_url, "--broker",
                            args.broker, "--name", name], env=env, capture_output=True)
    finally:
        for child in children:
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(30)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        shutil.rmtree(folder, ignore_errors=True)

    def ms(value):
        return "-" if value is None else "%.2f" % value
    print("| run | pages | s | pages/s | worker ms/page | server ms/page | broker ms/page | state ms/page "
          "| machine busy (processors) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        print("| %s | %d | %.1f | %.0f | %s | %s | %s | %s | %.2f |" % (
            row["run"], row["pages"], row["seconds"], row["pages_per_s"], ms(row["worker_ms"]),
            ms(row["server_ms"]), ms(row["broker_ms"]), ms(row["state_ms"]), row["machine_busy"]))
    single, one, two = rows[0]["pages_per_s"], rows[1]["pages_per_s"], rows[2]["pages_per_s"]
    print("two workers / one: %.2fx (target >= 1.8x); one worker / single process: %.2fx (target >= 0.9x)"
          % (two / one, one / single))
    print(json.dumps(rows))


if __name__ == "__main__":
    main()
