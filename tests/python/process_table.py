"""The processes of the machine as /proc shows them, waiting on them, and
what a server left in /dev/shm."""
import os
import time


def processes():
    """pid -> (parent pid, state, command line) of every process."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % name, "rb") as f:
                command = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        table[int(name)] = (int(fields[1]), fields[0], command)
    return table


def descendants(pid):
    table = processes()
    found, todo = set(), [pid]
    while todo:
        parent = todo.pop()
        for child, (ppid, _, _) in table.items():
            if ppid == parent and child not in found:
                found.add(child)
                todo.append(child)
    return found


def wait_until(condition, limit=10):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def process_exists(pid):
    """Whether process `pid` runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


def leftovers(pid):
    """Names in /dev/shm of server `pid` or of its requests' tickets."""
    prefixes = ("Tarv_Browser_%d_" % pid, "Tarv_%d_Ticket_" % pid)
    return [name for name in os.listdir("/dev/shm") if name.removeprefix("sem.").startswith(prefixes)]
