"""One page per call: Push and Pop on the calling thread."""
from __future__ import annotations

import atexit
import threading
from typing import Any, Dict, Optional, Tuple

from . import _native
from .errors import Refused, ServerGone
from .options import OptionValue, check_options
from .page import Page
from .server import Keeper, Server, check_pid, close_all, serving

_defaults: Dict[str, Keeper] = {}
_defaults_lock = threading.Lock()


def _stop_defaults() -> None:
    with _defaults_lock:
        keepers = list(_defaults.values())
        _defaults.clear()
    close_all(keepers)


def default_server(engine: str) -> Server:
    """The server this process started for `engine` on first use (started
    again when it is gone); stopped at exit."""
    with _defaults_lock:
        keeper = _defaults.get(engine)
        if keeper is None:
            if not _defaults:
                atexit.register(_stop_defaults)
            keeper = _defaults[engine] = Keeper(engine)
    return keeper.ready()


def resolve(kind: str, server: Optional[Server], pid: Optional[int]) -> Tuple[int, str]:
    """The server's process id and engine name for a `kind` ("fetch" or
    "render") request; ValueError for a server of the other kind."""
    if server is not None and pid is not None:
        raise TypeError("give server or pid, not both")
    if server is not None:
        if not isinstance(server, Server):
            raise TypeError("server must be a tarv.Server, not %s" % type(server).__name__)
        other = "render" if kind == "fetch" else "fetch"
        if server.engine == other:
            raise ValueError("tarv.%s() needs a %s or script server, not a %s server (use tarv.%s())"
                             % (kind, kind, other, other))
        return server.pid, server.engine
    if pid is not None:
        return check_pid(pid), kind
    chosen = default_server(kind)
    return chosen.pid, chosen.engine


def check_serving(pid: int) -> None:
    """ServerGone at once when server `pid` does not accept requests."""
    if not serving(pid):
        raise ServerGone("Server stop serve request. (no browser-server serves as %d)" % pid)


def request(kind: str, url: str, pid: int, engine: str, options: Dict[str, OptionValue]) -> Page:
    """Push then Pop on this thread, through the module of `kind`."""
    _native.sync_levels()
    module = _native.bridge_for(kind)
    ticket = module.Push(url, False, pid, options)
    if not ticket:
        failure, why = module.LastPushFailure()
        raise (ServerGone if failure == "gone" else Refused)(why or "push failed")
    return Page.from_result(module.Pop(url, ticket), engine, rendered=kind == "render" and engine == "render")


def _get(kind: str, url: str, server: Optional[Server], pid: Optional[int], given: Dict[str, Any]) -> Page:
    if not isinstance(url, str):
        raise TypeError("url must be a str, not %s" % type(url).__name__)
    # The engine the options go to (a server's own; else the kind's).
    engine = server.engine if isinstance(server, Server) else kind
    options = check_options(given, kind, engine)
    if kind == "render":
        options.setdefault("snapshot", False)
    target, engine = resolve(kind, server, pid)
    check_serving(target)
    return request(kind, url, target, engine, options)


def fetch(url: str, *, server: Optional[Server] = None, pid: Optional[int] = None, **options: Any) -> Page:
    """Gets one page over HTTP(S) through a fetch server (or a script
    server). Without `server` or `pid`, a fetch server of this process's own
    is started on first use. Options: docs/options.md (unknown ones are a
    TypeError; those the engine does not take a ValueError)."""
    return _get("fetch", url, server, pid, options)


def render(url: str, *, server: Optional[Server] = None, pid: Optional[int] = None, **options: Any) -> Page:
    """Renders one page in headless Chromium through a render server (or a
    script server); snapshot=True adds a PNG of the viewport."""
    return _get("render", url, server, pid, options)
