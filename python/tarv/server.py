"""browser-server as a child process of this one, or one started elsewhere."""
from __future__ import annotations

import concurrent.futures
import ctypes
import logging
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import threading
import time
from types import TracebackType
from typing import IO, Callable, Iterable, List, Optional, Sequence, Type

from .errors import ServerError

ENGINES = ("fetch", "render", "script")
BINARY_NAME = "browser-server"
BINARY_VARIABLE = "TARV_BROWSER_SERVER"
# The server's own bound on its stop (it lets requests in flight finish for
# at most 10 s, then ends), with a margin; after that it is killed.
STOP_LIMIT = 15.0
# How long a server may take to start serving (a render server starts Chromium first).
START_LIMIT = 120.0

log = logging.getLogger("tarv.server")

_LEVELS = {"TRACE": 5, "DEBUG": logging.DEBUG, "INFO": logging.INFO, "WARN": logging.WARNING,
           "ERROR": logging.ERROR, "FATAL": logging.CRITICAL}
_LINE = re.compile(r"^\S+ \S+ - (TRACE|DEBUG|INFO|WARN|ERROR|FATAL) - Thread: \S+ - (.*)$")


def ready_name(pid: int) -> str:
    """The server's ready mutex in /dev/shm: there while it accepts requests."""
    return "/dev/shm/sem.Tarv_Browser_%d_Ready" % pid


def process_exists(pid: int) -> bool:
    """Whether process `pid` runs (a zombie, ended but not yet reaped, does not)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rpartition(b") ")[2][:1] != b"Z"
    except FileNotFoundError:
        return False
    except OSError:
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def serving(pid: int) -> bool:
    """Whether server `pid` accepts requests: its ready mutex exists and its process runs."""
    return pid > 0 and os.path.exists(ready_name(pid)) and process_exists(pid)


def remove_named_objects(pid: int) -> List[str]:
    """Removes what server `pid` left in /dev/shm (its objects, and the tickets
    of its requests), as `browser-server --reap` would for it; returns the names."""
    prefixes = ("Tarv_Browser_%d_" % pid, "Tarv_%d_Ticket_" % pid)
    removed: List[str] = []
    try:
        names = os.listdir("/dev/shm")
    except OSError:
        return removed
    for name in names:
        bare = name[4:] if name.startswith("sem.") else name
        if bare.startswith(prefixes):
            try:
                os.remove(os.path.join("/dev/shm", name))
                removed.append(name)
            except OSError:
                pass
    return removed


def _executable(path: str) -> bool:
    return os.path.isfile(path) and os.access(path, os.X_OK)


def find_binary(binary: Optional[str] = None) -> str:
    """The browser-server to run: `binary`, else $TARV_BROWSER_SERVER, else
    the copy installed with this package, else the one on PATH."""
    for given, what in ((binary, "binary"), (os.environ.get(BINARY_VARIABLE), BINARY_VARIABLE)):
        if given:
            if not _executable(given):
                raise ServerError("browser-server not found: %s (from %s) is not an executable file" % (given, what))
            return given
    packaged = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", BINARY_NAME)
    if _executable(packaged):
        return packaged
    found = shutil.which(BINARY_NAME)
    if not found:
        raise ServerError("browser-server not found: give binary=, set %s, or put it on PATH" % BINARY_VARIABLE)
    return found


# The parent-death signal is bound to the thread that forks, not to the
# process: children are forked from one thread that lives as long as the
# process, so a server ends with the process that started it, whichever
# thread asked for it.
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
_prctl = _libc.prctl
_prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]


def _die_with(parent: int) -> Callable[[], None]:
    def preexec() -> None:
        _prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:  # the parent died before the signal was set up
            os.kill(os.getpid(), signal.SIGTERM)
    return preexec


_spawns: "queue.Queue[Callable[[], None]]" = queue.Queue()
_spawner: Optional[threading.Thread] = None
_spawner_lock = threading.Lock()


def _spawn_loop() -> None:
    while True:
        _spawns.get()()


def _spawn(argv: Sequence[str]) -> "subprocess.Popen[bytes]":
    global _spawner
    with _spawner_lock:
        if _spawner is None or not _spawner.is_alive():
            _spawner = threading.Thread(target=_spawn_loop, name="tarv-spawner", daemon=True)
            _spawner.start()
    done: "concurrent.futures.Future[subprocess.Popen[bytes]]" = concurrent.futures.Future()

    def run() -> None:
        try:
            done.set_result(subprocess.Popen(list(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, preexec_fn=_die_with(os.getpid())))
        except BaseException as error:  # handed to the caller
            done.set_exception(error)

    _spawns.put(run)
    return done.result()


class Server:
    """A browser-server: started by this process (and stopped on leaving the
    `with` block or by stop()), or attached to one started elsewhere."""

    def __init__(self, engine: str, args: Iterable[str] = (), binary: Optional[str] = None) -> None:
        if engine not in ENGINES:
            raise ValueError("engine must be one of %s, not %r" % (", ".join(ENGINES), engine))
        args = list(args)
        if not all(isinstance(arg, str) for arg in args):
            raise TypeError("args must be strings")
        self.engine = engine
        self.pid = 0
        self._process: Optional["subprocess.Popen[bytes]"] = None
        self._readers: List[threading.Thread] = []
        self._stderr_tail: List[str] = []
        self._lock = threading.Lock()
        self._stopped = False
        self._owned = True
        self._start(find_binary(binary), args)

    @classmethod
    def attach(cls, pid: int, engine: str) -> "Server":
        """A server started elsewhere, by its process id; never stopped by this object."""
        if engine not in ENGINES:
            raise ValueError("engine must be one of %s, not %r" % (", ".join(ENGINES), engine))
        if isinstance(pid, bool) or not isinstance(pid, int) or pid <= 0:
            raise ValueError("pid must be a positive int, not %r" % (pid,))
        server = cls.__new__(cls)
        server.engine = engine
        server.pid = pid
        server._process = None
        server._readers = []
        server._stderr_tail = []
        server._lock = threading.Lock()
        server._stopped = False
        server._owned = False
        return server

    def _start(self, binary: str, args: List[str]) -> None:
        argv = [binary, "--engine", self.engine, *args]
        try:
            process = _spawn(argv)
        except OSError as error:
            raise ServerError("browser-server could not be started: %s" % error) from None
        self._process = process
        assert process.stdout is not None and process.stderr is not None
        self._readers.append(threading.Thread(target=self._drain_stderr, args=(process, process.stderr),
                                              name="tarv-server-%d-stderr" % process.pid, daemon=True))
        self._readers[0].start()
        line = self._first_line(process)
        if line != str(process.pid):
            self._end(process)
            tail = " ".join(self._stderr_tail[-3:]).strip()
            status = process.returncode
            why = tail or ("it printed %r" % line if line else "it printed nothing")
            raise ServerError("browser-server --engine %s did not start (exit status %s): %s"
                              % (self.engine, status, why), process.pid)
        self.pid = process.pid
        stdout_reader = threading.Thread(target=self._drain_stdout, args=(process.stdout,),
                                         name="tarv-server-%d-stdout" % process.pid, daemon=True)
        self._readers.append(stdout_reader)
        stdout_reader.start()
        log.info("browser-server --engine %s serving as %d", self.engine, self.pid)

    def _first_line(self, process: "subprocess.Popen[bytes]") -> str:
        """The first line of the server's output; "" when it ended or did not
        write one in time."""
        assert process.stdout is not None
        fd = process.stdout.fileno()
        data = b""
        deadline = time.monotonic() + START_LIMIT
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                return ""
            ready, _, _ = select.select([fd], [], [], min(left, 1.0))
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    return ""
                data += chunk
        first, _, rest = data.partition(b"\n")
        for line in rest.splitlines():
            log.debug("%s", line.decode("utf-8", "replace"))
        return first.decode("utf-8", "replace").strip()

    def _drain_stderr(self, process: "subprocess.Popen[bytes]", stream: IO[bytes]) -> None:
        # The server logs to standard error; a pipe nobody reads would stop it once full.
        for raw in iter(stream.readline, b""):
            text = raw.decode("utf-8", "replace").rstrip("\n")
            found = _LINE.match(text)
            level, message = (_LEVELS[found.group(1)], found.group(2)) if found else (logging.INFO, text)
            if level >= logging.WARNING or not found:
                with self._lock:
                    self._stderr_tail.append(message)
                    del self._stderr_tail[:-10]
            if log.isEnabledFor(level):
                log.log(level, "%s", message, extra={"server_pid": self.pid or None})
        # Its output ends with it: reaped at once, a server that crashed is
        # seen gone (a zombie would pass for a live process).
        process.wait()

    def _drain_stdout(self, stream: IO[bytes]) -> None:
        for raw in iter(stream.readline, b""):
            log.debug("%s", raw.decode("utf-8", "replace").rstrip("\n"))

    @property
    def alive(self) -> bool:
        """Whether the server accepts requests."""
        if self._process is not None and self._process.poll() is not None:
            return False
        return serving(self.pid)

    @property
    def owned(self) -> bool:
        """Whether this object started the server (and so stops it)."""
        return self._owned

    def stop(self) -> None:
        """Stops a server this object started: SIGTERM, SIGKILL after the
        drain limit, then removes what it left in /dev/shm. Does nothing for
        an attached server or a second time."""
        with self._lock:
            if self._stopped or not self._owned or self._process is None:
                self._stopped = True
                return
            self._stopped = True
        code = self._end(self._process)
        removed = remove_named_objects(self.pid)
        if removed:
            log.info("removed what browser-server %d left: %s", self.pid, " ".join(sorted(removed)))
        log.info("browser-server %d stopped (exit status %s)", self.pid, code)

    def _end(self, process: "subprocess.Popen[bytes]") -> Optional[int]:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(STOP_LIMIT)
            except subprocess.TimeoutExpired:
                log.warning("browser-server %d did not stop within %.0f s: killed", process.pid, STOP_LIMIT)
                process.kill()
                process.wait()
        for reader in self._readers:
            # A child of the server that still holds the pipes must not hold up the stop.
            reader.join(5.0)
        if not any(reader.is_alive() for reader in self._readers):
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
        return process.returncode

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.stop()

    def __repr__(self) -> str:
        return "<tarv.Server %s pid=%d%s>" % (self.engine, self.pid, "" if self._owned else " attached")
