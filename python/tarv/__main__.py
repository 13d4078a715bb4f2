"""python -m tarv fetch URL [--render] [--png FILE] [--header 'Name: value'] [--pid PID] [-o FILE]

Gets one page and prints its status line and headers, then its body (or
writes the body to the file of -o). Without --pid a server is started for
the call. Exit status 0 for a page, 1 with a one-line error otherwise."""
from __future__ import annotations

import argparse
import sys
from typing import List, Optional, Tuple

from . import api
from .errors import BridgeError
from .page import Page
from .server import Server


def _header(text: str) -> Tuple[str, str]:
    name, colon, value = text.partition(":")
    if not colon or not name.strip():
        raise argparse.ArgumentTypeError("a header is 'Name: value', not %r" % text)
    return name.strip(), value.strip()


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="python -m tarv", description="Pages through a local browser server.")
    commands = top.add_subparsers(dest="command", required=True)
    get = commands.add_parser("fetch", help="get one page")
    get.add_argument("url")
    get.add_argument("--render", action="store_true", help="render the page in Chromium (a render server)")
    get.add_argument("--png", metavar="FILE", help="with --render: write the page's snapshot (PNG) there")
    get.add_argument("--header", action="append", type=_header, default=[], metavar="'Name: value'",
                     help="a request header (repeatable)")
    get.add_argument("--pid", type=int, help="a server already running with this process id")
    get.add_argument("-o", "--output", metavar="FILE", help="write the body to FILE instead of printing it")
    return top


def _page(args: argparse.Namespace) -> Page:
    kind = "render" if args.render else "fetch"
    options = {}
    if args.header:
        options["headers"] = args.header
    if args.png:
        options["snapshot"] = True
    call = api.render if args.render else api.fetch
    if args.pid is not None:
        return call(args.url, pid=args.pid, **options)
    with Server(kind) as server:
        return call(args.url, server=server, **options)


def main(argv: Optional[List[str]] = None) -> int:
    args = parser().parse_args(argv)
    if args.png and not args.render:
        print("tarv: --png needs --render", file=sys.stderr)
        return 1
    try:
        page = _page(args)
        if args.png:
            with open(args.png, "wb") as f:
                f.write(page.snapshot)
        if args.output:
            with open(args.output, "wb") as f:
                f.write(page.body)
    except (BridgeError, OSError, ValueError, TypeError) as error:
        print("tarv: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        return 1
    out = sys.stdout.buffer
    out.write((page.status_line or "%d" % page.status).encode("latin-1", "replace") + b"\n")
    for name, value in page.headers:
        out.write(("%s: %s\n" % (name, value)).encode("latin-1", "replace"))
    out.write(b"\n")
    if not args.output:
        out.write(page.body)
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
