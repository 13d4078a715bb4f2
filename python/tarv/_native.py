"""The native modules FetchBridge and RenderBridge, loaded with their log
records forwarded to Python's `logging`.

The modules read the switch TARV_LOG_TO_PYTHON while they load: with it they
write nothing to standard output, not even the load-time "Configuration
file: " line, and keep their records for the sink set here, which hands each
to the logger "tarv.<log4cplus logger>" ("tarv" for the root logger). The
levels of the four log4cplus loggers follow the effective levels of their
Python loggers, so a record that Python would drop is never formatted. A
log file named by the INI file, or given to ConfigLogger, takes the place of
the forwarding.

Both modules load here, before any thread of this package exists: a module
loading while another module's threads forward records could otherwise wait
on them with the interpreter lock held.
"""
from __future__ import annotations

import atexit
import logging
import os
import sys
import threading
from types import ModuleType
from typing import Any, Optional, Tuple

FORWARD_VARIABLE = "TARV_LOG_TO_PYTHON"
REGISTRY_NAME = "_tarv_bridge"

# log4cplus logger name -> Python logger; "" is the root logger.
LOGGERS = {"": "tarv", "Client": "tarv.Client", "Blocker": "tarv.Blocker", "Configurator": "tarv.Configurator"}

logging.getLogger("tarv").addHandler(logging.NullHandler())


def _load() -> Tuple[ModuleType, ModuleType]:
    switched = FORWARD_VARIABLE not in os.environ
    if switched:
        os.environ[FORWARD_VARIABLE] = "1"
    try:
        import FetchBridge
        import RenderBridge
    finally:
        # Only these modules read it: children of this process start as they would without it.
        if switched:
            os.environ.pop(FORWARD_VARIABLE, None)
    return FetchBridge, RenderBridge


fetch_bridge, render_bridge = _load()
registry: Any = sys.modules[REGISTRY_NAME]


def _sink(name: str, level: int, message: str, path: str, line: int, created: float) -> None:
    logger = logging.getLogger(name)
    if not logger.isEnabledFor(level):
        return
    record = logger.makeRecord(name, level, path, line, message, (), None)
    record.created = created
    record.msecs = (created - int(created)) * 1000
    logger.handle(record)


_synced_levels: Optional[Tuple[int, ...]] = None
_sync_lock = threading.Lock()


def sync_levels() -> None:
    """Brings the native loggers' levels in step with the Python loggers'
    effective levels; costs a few lookups when nothing changed."""
    global _synced_levels
    levels = tuple(logging.getLogger(name).getEffectiveLevel() for name in LOGGERS.values())
    if levels == _synced_levels:
        return
    with _sync_lock:
        # One log4cplus per process: setting the levels through one module serves both.
        for native, level in zip(LOGGERS, levels):
            fetch_bridge.SetLogLevel(native, level)
        _synced_levels = levels


def forwarding() -> bool:
    """Whether the native records come to `logging` (no log file took over)."""
    return bool(fetch_bridge.ForwardLog(_sink))


def _stop_forwarding() -> None:
    # From the exit on, native threads drop their records instead of waiting
    # for an interpreter that is going away.
    for module in (fetch_bridge, render_bridge):
        module.ForwardLog(None)


sync_levels()
forwarding()
render_bridge.ForwardLog(_sink)
atexit.register(_stop_forwarding)


def bridge_for(kind: str) -> ModuleType:
    """FetchBridge for "fetch", RenderBridge for "render"."""
    return render_bridge if kind == "render" else fetch_bridge
