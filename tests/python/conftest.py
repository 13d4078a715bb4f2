"""Fixtures and helpers of the Python suites: browser-server as a child
process, the check that a server is left with no ticket, the round trip of
one page, and Python children with their own environment for what is fixed
when the module loads."""
import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# What Pop raises for a dead result.
DEAD = "Server sent dead result."


def server_binary():
    path = os.environ.get("TARV_BROWSER_SERVER", os.path.join(ROOT, "build", "server", "browser-server"))
    if not os.path.exists(path):
        raise RuntimeError("browser-server not built: " + path)
    return path


def shm_entries(fragment):
    return [name for name in os.listdir("/dev/shm") if fragment in name]


def remove_shm(fragment):
    for name in shm_entries(fragment):
        try:
            os.remove(os.path.join("/dev/shm", name))
        except FileNotFoundError:
            pass


def tickets_of(pid):
    """The /dev/shm entries of the tickets of server `pid`."""
    return shm_entries("Tarv_%d_Ticket_" % pid)


def own_objects_of(pid):
    """The /dev/shm entries of server `pid`'s own objects (not its tickets)."""
    return shm_entries("Tarv_Browser_%d_" % pid)


def objects_of(pid):
    """Every /dev/shm entry of server `pid`: its own objects and its tickets."""
    return own_objects_of(pid) + tickets_of(pid)


class Server:
    """browser-server --engine ENGINE (script unless said otherwise) as a child
    of the test. Its log goes to a file: a pipe that nobody reads would fill
    up and stall the server."""

    def __init__(self, workers=4, extra=(), engine="script", env=None):
        self.engine = engine
        self.temporary_before = chromium_temporary_folders()
        descriptor, self.log_path = tempfile.mkstemp(prefix="tarv-browser-server-", suffix=".log")
        self._log = os.fdopen(descriptor, "w")
        arguments = [server_binary(), "--engine", engine]
        if workers is not None:
            arguments += ["--workers", str(workers)]
        self.process = subprocess.Popen([*arguments, *extra], stdout=subprocess.PIPE, stderr=self._log, text=True,
                                        env=dict(os.environ, **(env or {})))
        self.pid = self.process.pid
        line = self.process.stdout.readline().strip()
        if line != str(self.pid):
            log = self.log()
            self.cleanup()
            raise RuntimeError("browser-server did not start: %r; log: %s" % (line, log[-3000:]))

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends `sig` and reaps the server (a zombie would still look alive);
        returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.process.wait(timeout=timeout)

    def objects(self):
        return objects_of(self.pid)

    def tickets(self):
        return tickets_of(self.pid)

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def cleanup(self, sig=signal.SIGKILL):
        """Stops the server with `sig` (SIGKILL when it does not end), removes
        its objects and its log."""
        if self.process.poll() is None:
            try:
                self.stop(sig)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self._log.close()
        remove_shm("Tarv_Browser_%d_" % self.pid)
        remove_shm("Tarv_%d_Ticket_" % self.pid)
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.log_path)


def chromium_temporary_folders():
    """What a Chromium leaves in the system's temporary folder when it keeps
    its temporary files there (the full browser's singleton socket folders)."""
    folder = tempfile.gettempdir()
    return {name for name in os.listdir(folder) if name.startswith("org.chromium.")}


def finish(server, stop_signal=signal.SIGKILL):
    """Ends a server of a test, after checking that no ticket of it is left
    behind (every client removes its own, also when it fails), nor anything
    of its Chromium in the temporary folder."""
    leftovers = server.tickets()
    server.cleanup(stop_signal)
    assert leftovers == [], "tickets left behind: %r" % leftovers
    if server.engine == "render":
        new = chromium_temporary_folders() - server.temporary_before
        assert new == set(), "Chromium left in the temporary folder: %r" % sorted(new)


@contextlib.contextmanager
def serving(stop_signal=signal.SIGKILL, **kwargs):
    """A Server (of these arguments) for the block, finished after it."""
    server = Server(**kwargs)
    try:
        yield server
    finally:
        finish(server, stop_signal)


@pytest.fixture
def server():
    with serving() as s:
        yield s


@pytest.fixture
def servers():
    """Starts servers on demand (serving's arguments); each is finished at the end."""
    with contextlib.ExitStack() as stack:
        yield lambda **kwargs: stack.enter_context(serving(**kwargs))


@pytest.fixture(scope="session")
def bridge():
    import FetchBridge
    return FetchBridge


def get_page(bridge, server, url, **options):
    """Push and Pop of `url` with `options` through `bridge`."""
    ticket = bridge.Push(url, pid=server.pid, options=options)
    assert ticket
    return bridge.Pop(url, ticket)


def run_python(code, args=(), env=None, cwd=None, timeout=300):
    """Runs `code` with `args` in a fresh interpreter (the module then loads
    anew, with this environment and working directory). Returns the finished
    process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], env=full_env, cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)
