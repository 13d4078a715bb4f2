"""python -m tarv.crawl worker|start|status|clear ..."""
from __future__ import annotations

import argparse
import logging
import os
import socket
import sys
import threading
import time
from typing import Any, List, Optional

from ..errors import CrawlError, Unreachable
from ..server import PAGE_ENGINES
from .crawl_settings import Settings, check_name, check_start_url, parse_options

DEFAULT_BROKER = "amqp://guest:guest@127.0.0.1:5672//"
DEFAULT_STATE = "redis://127.0.0.1:6379/0"
BROKER_TIMEOUT = 4.0

log = logging.getLogger("tarv.crawl")


def describe(url: str) -> str:
    from .state import describe as hide
    return hide(url)


def check_broker(url: str) -> None:
    """Unreachable (naming the broker) unless it accepts a connection."""
    from kombu.connection import Connection
    try:
        with Connection(url, connect_timeout=BROKER_TIMEOUT, transport_options={  # type: ignore[no-untyped-call]
                "socket_connect_timeout": BROKER_TIMEOUT, "socket_timeout": BROKER_TIMEOUT}) as connection:
            connection.ensure_connection(max_retries=1, interval_start=0.5, interval_step=0.5, timeout=BROKER_TIMEOUT)
            channel = connection.default_channel
            client = getattr(channel, "client", None)
            if client is not None and hasattr(client, "ping"):
                client.ping()  # Redis connects lazily
    except Exception as error:  # kombu and its transports raise many kinds
        text = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        raise Unreachable("broker %s unreachable: %s" % (describe(url), text)) from None


def _state(url: str, name: str) -> Any:
    from .state import State
    state = State(url, name)
    state.check()
    return state


def cmd_worker(args: argparse.Namespace) -> int:
    from .. import _native
    from ..errors import ServerError
    from ..server import Keeper, Server
    from . import app as crawl
    from .warc import WarcOutput

    if args.concurrency < 1:
        raise CrawlError("--concurrency must be at least 1")
    state = _state(args.state, args.name)
    check_broker(args.broker)
    queue = crawl.queue_name(args.name, args.engine)
    crawl.configure(args.broker, queue, args.visibility_timeout, args.concurrency)
    server_args = ["--engine-timeout", str(int(args.engine_timeout * 1000))]
    if args.engine == "render":
        server_args += ["--render-pages", str(args.concurrency)]
    server_args += args.server_arg
    worker = "%s-%d" % (socket.gethostname(), os.getpid())

    def restarted(server: Server) -> None:
        state.register_worker(worker, {"server_pid": str(server.pid)})
    keeper = Keeper(args.engine, server_args, on_restart=restarted)
    try:
        server = keeper.ready()
    except ServerError as error:
        raise CrawlError(str(error).strip().splitlines()[0] if str(error).strip() else "browser-server failed") \
            from None
    stop_beating = threading.Event()
    output = WarcOutput(args.out, "%s-%s-%s" % (args.name, worker, time.strftime("%Y%m%d%H%M%S")),
                        args.rotate_bytes, {"crawl": args.name, "worker": worker, "engine": args.engine})
    code = 1
    try:
        bridge = _native.bridge_for(args.engine)
        if 0 <= bridge.Bound() < args.concurrency + 2:
            bridge.RaiseBound(args.concurrency + 2)
        node = crawl.Node(args.name, args.engine, worker, keeper, state, output)
        crawl.node = node
        state.register_worker(worker, {"engine": args.engine, "pid": str(os.getpid()), "server_pid": str(server.pid),
                                       "concurrency": str(args.concurrency), "out": os.path.abspath(args.out)})

        def beat() -> None:
            while not stop_beating.wait(2.0):
                try:
                    state.heartbeat(worker)
                except Exception as error:  # the store is away for a while: try again
                    log.warning("heartbeat not stored: %s", error)
        threading.Thread(target=beat, name="tarv-crawl-heartbeat", daemon=True).start()
        print("worker %s of crawl %s: %s server %d, %d pages at once, queue %s, output %s"
              % (worker, args.name, args.engine, server.pid, args.concurrency, queue, os.path.abspath(args.out)),
              flush=True)
        from celery import signals  # type: ignore[import-untyped]

        def ready(**_: Any) -> None:
            print("worker %s ready" % worker, flush=True)
        signals.worker_ready.connect(ready, weak=False)
        celery_worker = crawl.app.Worker(
            pool_cls="threads", concurrency=args.concurrency, queues=[queue],
            hostname="tarv-%s-%d@%s" % (args.name, os.getpid(), socket.gethostname()),
            without_gossip=True, without_mingle=True, without_heartbeat=True, quiet=True,
            loglevel=args.loglevel, redirect_stdouts=False, optimization="fair")
        celery_worker.start()
        code = int(celery_worker.exitcode or 0)
    finally:
        stop_beating.set()
        output.close()
        keeper.close()
        try:
            state.worker_gone(worker)
            report = state.status()
            mine = next((w for w in report.workers if w.worker == worker), None)
            if mine is not None:
                print("worker %s: %d pages written (%d duplicates), %d done, %d failed, %d skipped; files: %s"
                      % (worker, mine.counts["written"], mine.counts["duplicates"], mine.counts["done"],
                         mine.counts["failed"], mine.counts["skipped"], " ".join(output.written_files) or "none"),
                      flush=True)
        except Exception as error:
            log.warning("final report not read: %s", error)
        state.close()
    return code


def cmd_start(args: argparse.Namespace) -> int:
    from . import app as crawl

    from .links import normalize
    starts = []
    for url in args.start:
        start = normalize(check_start_url(url))
        if start is None:
            raise CrawlError("start URL must be http:// or https:// with a host, not %r" % url)
        starts.append(start)
    chosen = parse_options(args.option)
    settings = Settings(engine=args.engine, max_pages=max(0, args.max_pages), same_host=args.same_host, **chosen)
    state = _state(args.state, args.name)
    check_broker(args.broker)
    crawl.configure(args.broker, crawl.queue_name(args.name, args.engine), 3600.0)
    state.create(settings)
    for child in state.admit(starts, settings.max_pages, parent=""):
        crawl.send_page(args.name, child, 0)
    state.sent("")
    print("crawl %s started at %s (%s, queue %s)" % (
        args.name, starts[0] if len(starts) == 1 else "%d URLs" % len(set(starts)), args.engine,
        crawl.queue_name(args.name, args.engine)), flush=True)
    if args.wait:
        return follow(state, args.interval, sys.stdout)
    return 0


def _line(status: Any, name: str) -> str:
    c = status.counts
    return ("crawl %s: %d done, %d queued, %d in flight, %d failed, %d skipped; %d pages written (%d duplicates)%s"
            % (name, c["done"], c["queued"], c["running"], c["failed"], c["skipped"], c["written"],
               c["duplicates"], "; finished" if status.finished else ""))


def report(status: Any, name: str) -> str:
    lines = [_line(status, name)]
    for w in status.workers:
        c = w.counts
        lines.append("  worker %s (%s, server %s): %d done, %d in flight, %d failed, %d skipped, "
                     "%d written (%d duplicates)" % (w.worker, "alive" if w.alive else "gone",
                                                     w.info.get("server_pid", "?"), c["done"], c["running"],
                                                     c["failed"], c["skipped"], c["written"], c["duplicates"]))
    return "\n".join(lines)


def follow(state: Any, interval: float, out: Any) -> int:
    """Refreshes a progress line until the crawl is finished, then prints the report."""
    tty = out.isatty()
    while True:
        status = state.status()
        if status.finished:
            break
        line = _line(status, state.name)
        out.write(("\r\033[K" + line) if tty else line + "\n")
        out.flush()
        time.sleep(interval)
    if tty:
        out.write("\r\033[K")
    out.write(report(status, state.name) + "\n")
    out.flush()
    return 0


def cmd_status(args: argparse.Namespace) -> int:
    state = _state(args.state, args.name)
    status = state.status()
    if status.settings is None:
        raise CrawlError("no crawl %r in the state store %s" % (args.name, describe(args.state)))
    if args.follow:
        return follow(state, args.interval, sys.stdout)
    print(report(status, args.name))
    return 0


def cmd_clear(args: argparse.Namespace) -> int:
    state = _state(args.state, args.name)
    removed = state.delete()
    if args.broker:
        from kombu.connection import Connection

        from . import app as crawl
        check_broker(args.broker)
        with Connection(args.broker, connect_timeout=BROKER_TIMEOUT) as connection:  # type: ignore[no-untyped-call]
            channel = connection.default_channel
            for engine in PAGE_ENGINES:
                queue = crawl.queue_name(args.name, engine)
                channel.queue_delete(queue)
                try:
                    channel.exchange_delete(queue)
                except Exception:  # Redis has no exchanges to delete
                    pass
    print("crawl %s cleared (%d keys)" % (args.name, removed))
    return 0


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="python -m tarv.crawl", description="A crawl across machines on Celery.")
    commands = top.add_subparsers(dest="command", required=True)

    def common(sub: argparse.ArgumentParser, broker: bool = True) -> None:
        if broker:
            sub.add_argument("--broker", default=os.environ.get("TARV_CRAWL_BROKER", DEFAULT_BROKER),
                             help="Celery broker URL (amqp:// or redis://)")
        sub.add_argument("--state", default=os.environ.get("TARV_CRAWL_STATE", DEFAULT_STATE),
                         help="Redis URL of the crawl's state")
        sub.add_argument("--name", type=check_name, default="crawl", help="the crawl's name (default 'crawl')")

    worker = commands.add_parser("worker", help="run a worker and its browser server on this node")
    common(worker)
    worker.add_argument("--out", required=True, help="directory of this worker's WARC files")
    worker.add_argument("--engine", choices=PAGE_ENGINES, default="fetch")
    worker.add_argument("--concurrency", type=int, default=16, help="pages in flight on this node")
    worker.add_argument("--rotate-bytes", type=int, default=1 << 30, help="start a new WARC file past this size")
    worker.add_argument("--visibility-timeout", type=float, default=3600.0,
                        help="Redis broker: seconds before an unacknowledged page is delivered again")
    worker.add_argument("--engine-timeout", type=float, default=120.0, help="the server's bound on one page, seconds")
    worker.add_argument("--server-arg", action="append", default=[], help="an extra browser-server argument")
    worker.add_argument("--loglevel", default="WARNING")

    start = commands.add_parser("start", help="seed a crawl")
    common(start)
    start.add_argument("--start", required=True, action="append", metavar="URL",
                       help="a page to start from (repeatable: several seeds)")
    start.add_argument("--engine", choices=PAGE_ENGINES, default="fetch")
    start.add_argument("--max-pages", type=int, default=0)
    start.add_argument("--same-host", action="store_true")
    start.add_argument("--option", action="append", default=[], metavar="KEY=VALUE",
                       help="robots, host_delay, host_concurrency, timeout, retries, retry_delay, "
                            "retry_delay_max, max_depth, snapshot")
    start.add_argument("--wait", action="store_true", help="follow the crawl until it is finished")
    start.add_argument("--interval", type=float, default=1.0)

    status = commands.add_parser("status", help="the crawl's counts, per worker")
    common(status, broker=False)
    status.add_argument("--follow", action="store_true", help="refresh a progress line until the crawl is finished")
    status.add_argument("--interval", type=float, default=1.0)

    clear = commands.add_parser("clear", help="remove a crawl's state (and its queues with --broker)")
    clear.add_argument("--state", default=os.environ.get("TARV_CRAWL_STATE", DEFAULT_STATE))
    clear.add_argument("--broker", default=None)
    clear.add_argument("--name", type=check_name, default="crawl")
    return top


def main(argv: Optional[List[str]] = None) -> int:
    args = parser().parse_args(argv)
    if args.command == "worker":
        level = getattr(logging, str(args.loglevel).upper(), logging.WARNING)
        logging.basicConfig(level=level, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    commands = {"worker": cmd_worker, "start": cmd_start, "status": cmd_status, "clear": cmd_clear}
    try:
        return commands[args.command](args)
    except CrawlError as error:
        print("tarv.crawl: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        return 1


if __name__ == "__main__":
    sys.exit(main())
