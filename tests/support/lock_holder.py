"""A client process that takes a named mutex (a POSIX named semaphore, as
Boost.Interprocess makes it on Linux) and ends without giving it back: the
lock stays held for good, as a client killed inside its critical section
leaves it."""
import subprocess
import sys

_TAKE_AND_END = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.sem_open.restype = ctypes.c_void_p
semaphore = libc.sem_open(("/" + sys.argv[1]).encode(), 0)
if semaphore in (None, 0, 2 ** 64 - 1):
    sys.exit("sem_open failed: errno %d" % ctypes.get_errno())
if libc.sem_wait(ctypes.c_void_p(semaphore)) != 0:
    sys.exit("sem_wait failed: errno %d" % ctypes.get_errno())
os._exit(0)
"""


def die_holding(name: str, timeout: float = 30) -> None:
    """Runs a child that takes the named mutex `name` (a Boost.Interprocess
    name, without the leading "/") and ends holding it."""
    child = subprocess.run([sys.executable, "-c", _TAKE_AND_END, name], capture_output=True, text=True,
                           timeout=timeout)
    assert child.returncode == 0, child.stderr
