"""Pages fetched or rendered by a local browser server, from Python.

    import tarv
    with tarv.Server("fetch") as server:
        page = tarv.fetch("http://127.0.0.1:8000/", server=server)
        print(page.status, page.header("Content-Type"), page.text[:80])

The native modules FetchBridge and RenderBridge do the work; this package
starts and stops the server, checks options, raises errors by type, offers
an asyncio client, and hands the modules' log records to `logging` (logger
"tarv"; silent until the application configures logging).
"""
from . import _native  # first: the modules load with their records forwarded
from .aio import AsyncClient
from .api import fetch, render
from .errors import BridgeError, DeadResult, Refused, ServerError, ServerGone, Timeout
from .page import Page
from .server import Server

__version__ = "0.1.0"

__all__ = [
    "AsyncClient", "BridgeError", "DeadResult", "Page", "Refused", "Server", "ServerError", "ServerGone",
    "Timeout", "fetch", "render",
]
