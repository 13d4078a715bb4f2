"""browser-server as a child process of this one, or one started elsewhere,
and the keeper that keeps one engine's server serving.

    with tarv.Server("fetch") as server: ...          # started here, stopped on leaving
    tarv.Server.attach(pid, "fetch")                  # started elsewhere, never stopped here

    keeper = Keeper("render", args=["--render-pages", "4"])
    server = keeper.ready()          # started on first need, started again when it is gone
    keeper.restart(server.pid)       # after a request found server.pid gone: once per loss
    keeper.close()                   # stopped within STOP_LIMIT

The names of a server's objects in /dev/shm come from the modules, which
make them (ServerNames)."""
from __future__ import annotations

import concurrent.futures
import ctypes
import functools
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
from dataclasses import dataclass
from types import TracebackType
from typing import IO, Callable, Iterable, List, Mapping, Optional, Sequence, Type, Union

from . import _native
from .errors import ServerError, ServerGone

# The engines a browser-server runs: "fetch" gets pages over HTTP(S),
# "render" renders them in headless Chromium, "script" answers from scripts
# of its own (for tests and benchmarks).
ENGINES = ("fetch", "render", "script")
# The engines that get real pages, one of each kind: what a crawl chooses from.
PAGE_ENGINES = ENGINES[:2]
BINARY_NAME = "browser-server"
BINARY_VARIABLE = "TARV_BROWSER_SERVER"
# The server's own bound on its stop (it lets requests in flight finish for
# at most 10 s, then ends), with a margin; after that it is killed.
STOP_LIMIT = 15.0
# How long a server may take to start serving (a render server starts Chromium first).
START_LIMIT = 120.0
# How long the threads reading a server's output may take, together, to end
# once it ended (a child of the server may hold its pipes a little longer).
READER_LIMIT = 2.0

# Where Linux shows POSIX shared memory, and what it puts before the name of
# a named semaphore (a Boost.Interprocess named mutex) there.
SHM_DIRECTORY = "/dev/shm"
SEMAPHORE_PREFIX = "sem."

log = logging.getLogger("tarv.server")

_LEVELS = {"TRACE": 5, "DEBUG": logging.DEBUG, "INFO": logging.INFO, "WARN": logging.WARNING,
           "ERROR": logging.ERROR, "FATAL": logging.CRITICAL}
_LINE = re.compile(r"^\S+ \S+ - (TRACE|DEBUG|INFO|WARN|ERROR|FATAL) - Thread: \S+ - (.*)$")


def check_engine(engine: str) -> str:
    if engine not in ENGINES:
        raise ValueError("engine must be one of %s, not %r" % (", ".join(ENGINES), engine))
    return engine


def check_pid(pid: object) -> int:
    if isinstance(pid, bool) or not isinstance(pid, int) or pid <= 0:
        raise ValueError("pid must be a positive int, not %r" % (pid,))
    return pid


@dataclass(frozen=True)
class ShmNames:
    """How server `pid`'s objects appear in /dev/shm."""

    ready: str            # path of its ready mutex: there while it accepts requests
    own_prefix: str       # every object of its own starts so
    ticket_prefix: str    # every ticket of its requests, and what the ticket names, starts so


@functools.lru_cache(maxsize=256)
def shm_names(pid: int) -> ShmNames:
    names = _native.fetch_bridge.ServerNames(pid)
    return ShmNames(os.path.join(SHM_DIRECTORY, SEMAPHORE_PREFIX + names["ready"]), names["serverPrefix"],
                    names["ticketPrefix"])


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
    return pid > 0 and os.path.exists(shm_names(pid).ready) and process_exists(pid)


def named_objects(pid: int, own: bool = True, tickets: bool = True) -> List[str]:
    """The entries of /dev/shm of server `pid`: its own objects (`own`) and
    the tickets of its requests with what they name (`tickets`)."""
    names = shm_names(pid)
    prefixes = ((names.own_prefix,) if own else ()) + ((names.ticket_prefix,) if tickets else ())
    try:
        entries = os.listdir(SHM_DIRECTORY)
    except OSError:
        return []
    return sorted(entry for entry in entries if entry.removeprefix(SEMAPHORE_PREFIX).startswith(prefixes))


def remove_named_objects(pid: int) -> List[str]:
    """Removes what server `pid` left in /dev/shm (its objects, and the tickets
    of its requests), as `browser-server --reap` would for it; returns the names."""
    removed: List[str] = []
    for entry in named_objects(pid):
        try:
            os.remove(os.path.join(SHM_DIRECTORY, entry))
            removed.append(entry)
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


def _spawn(argv: Sequence[str], env: Optional[Mapping[str, str]],
           stderr: Union[int, IO[bytes]]) -> "subprocess.Popen[bytes]":
    global _spawner
    with _spawner_lock:
        if _spawner is None or not _spawner.is_alive():
            _spawner = threading.Thread(target=_spawn_loop, name="tarv-spawner", daemon=True)
            _spawner.start()
    done: "concurrent.futures.Future[subprocess.Popen[bytes]]" = concurrent.futures.Future()
    full_env = None if env is None else {**os.environ, **env}

    def run() -> None:
        try:
            done.set_result(subprocess.Popen(list(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=stderr, env=full_env, preexec_fn=_die_with(os.getpid())))
        except BaseException as error:  # handed to the caller
            done.set_exception(error)

    _spawns.put(run)
    return done.result()


class Server:
    """A browser-server: started by this process (and stopped on leaving the
    `with` block or by stop()), or attached to one started elsewhere.

    The server's log (its standard error) goes to the logger "tarv.server",
    or into `log_file` when one is given. `env` adds to the environment the
    server starts with."""

    def __init__(self, engine: str, args: Iterable[str] = (), binary: Optional[str] = None, *,
                 env: Optional[Mapping[str, str]] = None, log_file: Optional[str] = None) -> None:
        check_engine(engine)
        args = list(args)
        if not all(isinstance(arg, str) for arg in args):
            raise TypeError("args must be strings")
        self._setup(engine, 0, owned=True, log_file=log_file)
        self._start(find_binary(binary), args, env)

    @classmethod
    def attach(cls, pid: int, engine: str) -> "Server":
        """A server started elsewhere, by its process id; never stopped by this object."""
        check_engine(engine)
        server = cls.__new__(cls)
        server._setup(engine, check_pid(pid), owned=False, log_file=None)
        return server

    def _setup(self, engine: str, pid: int, owned: bool, log_file: Optional[str]) -> None:
        self.engine = engine
        self.pid = pid
        self.log_file = log_file
        self._process: Optional["subprocess.Popen[bytes]"] = None
        self._readers: List[threading.Thread] = []
        self._stderr_tail: List[str] = []
        self._lock = threading.Lock()
        self._stopped = False
        self._owned = owned

    def _start(self, binary: str, args: List[str], env: Optional[Mapping[str, str]]) -> None:
        argv = [binary, "--engine", self.engine, *args]
        try:
            if self.log_file is None:
                process = _spawn(argv, env, subprocess.PIPE)
            else:
                with open(self.log_file, "ab") as log_stream:
                    process = _spawn(argv, env, log_stream)
        except OSError as error:
            raise ServerError("browser-server could not be started: %s" % error) from None
        self._process = process
        assert process.stdout is not None
        if process.stderr is not None:
            self._read(self._drain_stderr, process, process.stderr, "stderr")
        line = self._first_line(process)
        if line != str(process.pid):
            self._end(process, signal.SIGTERM, STOP_LIMIT)
            tail = " ".join(self._error_tail()).strip()
            status = process.returncode
            why = tail or ("it printed %r" % line if line else "it printed nothing")
            raise ServerError("browser-server --engine %s did not start (exit status %s): %s"
                              % (self.engine, status, why), process.pid)
        self.pid = process.pid
        self._read(self._drain_stdout, process, process.stdout, "stdout")
        log.info("browser-server --engine %s serving as %d", self.engine, self.pid)

    def _read(self, target: Callable[["subprocess.Popen[bytes]", IO[bytes]], None],
              process: "subprocess.Popen[bytes]", stream: IO[bytes], what: str) -> None:
        reader = threading.Thread(target=target, args=(process, stream),
                                  name="tarv-server-%d-%s" % (process.pid, what), daemon=True)
        self._readers.append(reader)
        reader.start()

    def _error_tail(self) -> List[str]:
        """The last warnings and errors of a server that did not start."""
        if self.log_file is None:
            with self._lock:
                return self._stderr_tail[-3:]
        try:
            with open(self.log_file, "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return []
        return [_LINE.sub(r"\2", line) for line in lines[-3:]]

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

    def _drain_stdout(self, process: "subprocess.Popen[bytes]", stream: IO[bytes]) -> None:
        for raw in iter(stream.readline, b""):
            log.debug("%s", raw.decode("utf-8", "replace").rstrip("\n"))
        if self.log_file is not None:
            process.wait()  # as _drain_stderr does when it reads the log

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

    @property
    def returncode(self) -> Optional[int]:
        """The exit status of a server this object started, once it ended
        (negative: the signal that ended it); None while it runs or when attached."""
        return self._process.poll() if self._process is not None else None

    def end(self, sig: int = signal.SIGTERM, limit: float = STOP_LIMIT) -> Optional[int]:
        """Sends `sig` to a server this object started, kills it when it has
        not ended `limit` seconds later, reaps it and returns its exit status.
        Leaves what it left in /dev/shm (stop() removes that). Does nothing
        for an attached server (None)."""
        if self._process is None:
            return None
        return self._end(self._process, sig, limit)

    def stop(self, limit: float = STOP_LIMIT) -> None:
        """Stops a server this object started: SIGTERM, SIGKILL when it has not
        ended within `limit` seconds, then removes what it left in /dev/shm.
        Does nothing for an attached server or a second time."""
        with self._lock:
            if self._stopped or not self._owned or self._process is None:
                self._stopped = True
                return
            self._stopped = True
        code = self._end(self._process, signal.SIGTERM, limit)
        removed = remove_named_objects(self.pid)
        if removed:
            log.info("removed what browser-server %d left: %s", self.pid, " ".join(removed))
        log.info("browser-server %d stopped (exit status %s)", self.pid, code)

    def _end(self, process: "subprocess.Popen[bytes]", sig: int, limit: float) -> Optional[int]:
        if process.poll() is None:
            process.send_signal(sig)
            try:
                process.wait(limit)
            except subprocess.TimeoutExpired:
                log.warning("browser-server %d did not stop within %.0f s: killed", process.pid, limit)
                process.kill()
                process.wait()
        readers_end = time.monotonic() + READER_LIMIT
        for reader in self._readers:
            # A child of the server that still holds the pipes must not hold up the stop.
            reader.join(max(0.0, readers_end - time.monotonic()))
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


class Keeper:
    """The server of one engine, kept serving: one this keeper starts (on
    first need, and again each time it is gone), or one started elsewhere,
    attached by its process id `pid` (never started again, never stopped).

    Safe to use from many threads: a lost server is replaced once, under the
    keeper's lock, with a WARNING record, however many callers saw it go.
    `on_restart` is called with each replacement, under that lock."""

    def __init__(self, engine: str, args: Iterable[str] = (), *, pid: Optional[int] = None,
                 binary: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
                 on_restart: Optional[Callable[[Server], None]] = None) -> None:
        check_engine(engine)
        self.engine = engine
        self.args = list(args)
        if not all(isinstance(arg, str) for arg in self.args):
            raise TypeError("args must be strings")
        self._binary = binary
        self._env = env
        self._on_restart = on_restart
        self._server: Optional[Server] = Server.attach(pid, engine) if pid is not None else None
        self._attached = pid is not None
        self._lock = threading.Lock()
        self._closed = False

    @property
    def attached(self) -> bool:
        """Whether the server was started elsewhere."""
        return self._attached

    @property
    def server(self) -> Optional[Server]:
        """The server now (None before the first start), alive or not."""
        return self._server

    @property
    def alive(self) -> bool:
        server = self._server
        return server is not None and server.alive

    def ready(self) -> Server:
        """The server to send a request to: the one there is while it serves,
        else a new one (so this may take a server's start). ServerGone when an
        attached server is gone, or once the keeper is closed."""
        with self._lock:
            self._check_open()
            server = self._server
            if server is not None and server.alive:
                return server
            return self._replace(server)

    def restart(self, seen: int) -> Server:
        """The server to send requests to after one to server `seen` (a
        process id) found it gone. Only when `seen` is still the server and
        it is gone does a new one start: every caller that saw the same loss
        gets the same new server."""
        with self._lock:
            self._check_open()
            server = self._server
            if server is not None and (server.pid != seen or server.alive):
                return server
            return self._replace(server)

    def _check_open(self) -> None:
        if self._closed:
            raise ServerGone("the keeper of the %s server is closed" % self.engine)

    def _replace(self, old: Optional[Server]) -> Server:
        """A new server in place of `old` (None: the first); under the lock."""
        if self._attached:
            assert old is not None
            raise ServerGone("Server stop serve request. (no browser-server serves as %d)" % old.pid)
        if old is not None:
            log.warning("browser-server %d (%s) is gone: starting another", old.pid, self.engine)
            self._server = None
            old.stop()  # reaps it and removes what it left in /dev/shm
        server = Server(self.engine, self.args, self._binary, env=self._env)
        if self._closed:  # closed while it started: close() did not wait for it
            server.stop()
            raise ServerGone("the keeper of the %s server is closed" % self.engine)
        self._server = server
        if old is not None and self._on_restart is not None:
            self._on_restart(server)
        return server

    def close(self, limit: float = STOP_LIMIT) -> None:
        """Stops the server this keeper started, within `limit` seconds (and
        READER_LIMIT for its output to end); an attached one is left running.
        A server still starting then is stopped by the thread starting it, as
        soon as it started."""
        deadline = time.monotonic() + limit
        self._closed = True
        if not self._lock.acquire(timeout=limit):
            return
        try:
            server, self._server = self._server, None
        finally:
            self._lock.release()
        if server is not None:
            server.stop(max(0.0, deadline - time.monotonic()))

    def __enter__(self) -> "Keeper":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        server = self._server
        return "<tarv.server.Keeper %s %s>" % (self.engine, "no server" if server is None else
                                              "pid=%d%s" % (server.pid, " attached" if self._attached else ""))


def close_all(keepers: Iterable[Keeper], limit: float = STOP_LIMIT) -> None:
    """Closes the keepers at once, each on a thread of its own; returns when
    all are closed (within about `limit` seconds)."""
    closers = [threading.Thread(target=keeper.close, args=(limit,), name="tarv-close-%s" % keeper.engine,
                                daemon=True) for keeper in keepers]
    for closer in closers:
        closer.start()
    for closer in closers:
        closer.join()
