"""Fixtures and helpers of the Python suites: browser-server as a child
process (tarv.Server, its log in a file of the test's own), the check that a
server is left with no ticket, the round trip of one page, and Python
children with their own environment for what is fixed when the module loads."""
import contextlib
import functools
import os
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))  # what the suites share

import tarv  # noqa: E402
from tarv.server import find_binary as server_binary  # noqa: E402,F401 (the suite's tests import it from here)
from tarv.server import named_objects  # noqa: E402

# What Pop raises for a dead result.
DEAD = "Server sent dead result."

# The /dev/shm entries of server `pid`: of its requests' tickets, of its own
# objects, and both.
tickets_of = functools.partial(named_objects, own=False)
own_objects_of = functools.partial(named_objects, tickets=False)
objects_of = named_objects


class SuiteServer(tarv.Server):
    """browser-server --engine ENGINE (script unless said otherwise) as a
    child of the test, through tarv.Server. Its log goes to a file of its
    own, which log() reads."""

    def __init__(self, workers=4, extra=(), engine="script", env=None):
        self.temporary_before = chromium_temporary_folders()
        descriptor, log_path = tempfile.mkstemp(prefix="tarv-browser-server-", suffix=".log")
        os.close(descriptor)
        arguments = ["--workers", str(workers)] if workers is not None else []
        try:
            super().__init__(engine, [*arguments, *extra], env=env, log_file=log_path)
        except BaseException:
            os.remove(log_path)
            raise

    def objects(self):
        return objects_of(self.pid)

    def tickets(self):
        return tickets_of(self.pid)

    def log(self):
        with open(self.log_file) as log:
            return log.read()


def chromium_temporary_folders():
    """What a Chromium leaves in the system's temporary folder when it keeps
    its temporary files there (the full browser's singleton socket folders)."""
    folder = tempfile.gettempdir()
    return {name for name in os.listdir(folder) if name.startswith("org.chromium.")}


def finish(server, stop_signal=signal.SIGKILL):
    """Ends a server of a test with `stop_signal`, after checking that no
    ticket of it is left behind (every client removes its own, also when it
    fails), nor anything of its Chromium in the temporary folder; removes
    what it left and its log."""
    leftovers = server.tickets()
    server.end(stop_signal)
    server.stop()
    with contextlib.suppress(FileNotFoundError):
        os.remove(server.log_file)
    assert leftovers == [], "tickets left behind: %r" % leftovers
    if server.engine == "render":
        new = chromium_temporary_folders() - server.temporary_before
        assert new == set(), "Chromium left in the temporary folder: %r" % sorted(new)


@contextlib.contextmanager
def serving(stop_signal=signal.SIGKILL, **kwargs):
    """A SuiteServer (of these arguments) for the block, finished after it."""
    server = SuiteServer(**kwargs)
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
