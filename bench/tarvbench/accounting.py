"""Processor time and resident memory of a process together with its
descendants, from the kernel's own accounting: /proc/<pid>/stat (user and
system time of all threads, plus what its waited-for children used; read
through tests/support/process_table.py) and /proc/<pid>/statm (resident
pages).

A process and its descendants count as one, so that a server that works
through child processes (a supervisor and its worker) is measured whole.

    before = cpu_seconds(pid)            # the process and its descendants
    ...
    used = cpu_seconds(pid) - before

    with PeakMemory({"server": pid}) as peak:   # sampled every 50 ms
        ...
    peak.bytes["server"]                 # the largest sum seen
    (PeakMemory(..., track_cpu=True).cpu: the processor time last seen)
"""
import os
import threading

from process_table import TICKS_PER_SECOND, descendants, processes

PAGE = os.sysconf("SC_PAGE_SIZE")


def tree(pid, table=None):
    """The process and its descendants now (pids)."""
    return [pid, *descendants(pid, table)]


def cpu_seconds(pid):
    """User + system time of the process, its descendants, and the children
    they have waited for, in seconds (0 when it is gone)."""
    table = processes(commands=False)
    total = sum(table[member].ticks + table[member].child_ticks for member in tree(pid, table) if member in table)
    return total / float(TICKS_PER_SECOND)


def resident_bytes(pid):
    """Resident memory of the process and its descendants now, in bytes."""
    total = 0
    for member in tree(pid):
        try:
            with open("/proc/%d/statm" % member) as statm:
                total += int(statm.read().split()[1]) * PAGE
        except (OSError, ValueError, IndexError):
            continue
    return total


class PeakMemory:
    """Samples the resident memory of named process trees in the background
    and keeps the largest sum seen for each name. More roots can be added
    while it runs (a client started after the server)."""

    def __init__(self, roots=None, interval=0.05, track_cpu=False):
        self.roots = dict(roots or {})
        self.bytes = {name: 0 for name in self.roots}
        # With track_cpu, also the largest processor time of each tree seen
        # (cpu_seconds): for a process whose descendants are not all reaped
        # through it, its own rusage misses their time.
        self.track_cpu = track_cpu
        self.cpu = {}
        self.interval = interval
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = None

    def add(self, name, pid):
        with self._lock:
            self.roots[name] = pid
            self.bytes.setdefault(name, 0)

    def remove(self, name):
        """Stops watching `name` (its peak so far stays)."""
        with self._lock:
            self.roots.pop(name, None)

    def sample(self):
        with self._lock:
            roots = dict(self.roots)
        for name, pid in roots.items():
            now = resident_bytes(pid)
            cpu = cpu_seconds(pid) if self.track_cpu else 0.0
            with self._lock:
                self.bytes[name] = max(self.bytes.get(name, 0), now)
                self.cpu[name] = max(self.cpu.get(name, 0.0), cpu)

    def _run(self):
        while not self._stop.wait(self.interval):
            self.sample()

    def __enter__(self):
        self.sample()
        self._thread = threading.Thread(target=self._run, name="peak-memory", daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False
