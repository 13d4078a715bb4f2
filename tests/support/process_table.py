"""The processes of the machine as /proc shows them: the one reader of
/proc/<pid>/stat of the test suites and the bench.

    table = processes()                  # pid -> Process, with command lines
    table[pid].ppid, table[pid].state, table[pid].command
    descendants(pid)                     # its children, theirs, ... (pids)
    read(pid).ticks                      # processor time of all its threads, clock ticks
"""
import os
import time
from typing import Callable, Dict, List, NamedTuple, Optional, Set, Tuple

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


class Process(NamedTuple):
    ppid: int
    state: str                # R, S, D, Z (a zombie: ended, not yet reaped), ...
    ticks: int                # user + system time of all its threads, clock ticks
    child_ticks: int          # the same of the children it waited for
    start: int                # when it started, clock ticks after boot
    command: Tuple[str, ...]  # its command line (empty unless asked for)


def read(pid: int, command: bool = False) -> Optional[Process]:
    """Process `pid` now; None when there is none."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            text = f.read()
        words: Tuple[str, ...] = ()
        if command:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                words = tuple(f.read().decode(errors="replace").split("\0")[:-1])
    except OSError:
        return None
    # After "pid (name) ": state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14) ... starttime(19)
    fields = text[text.rindex(b")") + 2:].split()
    return Process(int(fields[1]), fields[0].decode(), int(fields[11]) + int(fields[12]),
                   int(fields[13]) + int(fields[14]), int(fields[19]), words)


def processes(commands: bool = True) -> Dict[int, Process]:
    """pid -> Process of every process now (with `commands`, their command lines)."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            found = read(int(name), commands)
            if found is not None:
                table[int(name)] = found
    return table


def descendants(pid: int, table: Optional[Dict[int, Process]] = None) -> Set[int]:
    """The children of `pid`, their children, and so on (in `table`, else now)."""
    children: Dict[int, List[int]] = {}
    for child, process in (processes(commands=False) if table is None else table).items():
        children.setdefault(process.ppid, []).append(child)
    found: Set[int] = set()
    todo = [pid]
    while todo:
        for child in children.get(todo.pop(), ()):
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


def wait_until(condition: Callable[[], object], limit: float = 10) -> bool:
    """Whether `condition()` came true within `limit` seconds (looked at every 50 ms)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return bool(condition())
