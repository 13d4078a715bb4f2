"""The server as a supervisor and its worker, seen from client processes:
a worker crash answered dead, a killed supervisor taking its worker along,
a waiting client that notices the server's objects were made anew, and a
kill storm of busy clients that the server survives."""
import contextlib
import json
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import FetchBridge
from conftest import objects_of, run_python, serving, server_binary
from lock_holder import die_holding
from process_table import wait_until
from tarv.server import process_exists

# Pop's slice, shortened for the children of these tests.
SLICE_S = 1.0
FAST_LIMITS = {"TARV_TEST_TIME_LIMITS": "slice=1000,slices=300"}


def worker_pids(server):
    return [int(pid) for pid in re.findall(r"worker (\d+) started", server.log())]


def waiting_child(code, pid):
    """A child interpreter that runs `code` (with PID and bridge defined);
    its report lines are told from the module's log by their start."""
    prelude = "import json, sys, time\nimport FetchBridge as bridge\nPID = int(sys.argv[1])\n"
    return subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent(code), str(pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, **FAST_LIMITS))


WAIT_FOR_ANSWER = """
began = time.monotonic()
ticket = bridge.Push(URL, pid=PID)
print("PUSHED", flush=True, file=sys.stderr)
if not ticket:
    outcome = "push failed: %r" % (bridge.LastPushFailure(),)
else:
    try:
        bridge.Pop(URL, ticket)
        outcome = "answered"
    except RuntimeError as error:
        outcome = str(error)
        if getattr(error, "reason", ""):
            outcome += " (%s)" % error.reason
print("REPORT", json.dumps({"outcome": outcome, "waited": time.monotonic() - began}), flush=True, file=sys.stderr)
"""


def await_pushed(child):
    for line in child.stderr:
        if line.strip() == "PUSHED":
            return True
    return False


def report_of(child):
    """The child's report, once it ended (waits up to a minute)."""
    _, err = child.communicate(timeout=60)
    reports = [line.split(" ", 1)[1] for line in err.splitlines() if line.startswith("REPORT ")]
    assert reports, err
    return json.loads(reports[-1])


def waiting_through(server, url, event):
    """The report of a client process that pushes `url` and waits for its
    answer while `event()` happens to the server."""
    child = waiting_child("URL = %r\n" % url + WAIT_FOR_ANSWER, server.pid)
    try:
        assert await_pushed(child)
        event()
        return report_of(child)
    finally:
        child.kill()
        child.wait()


def test_worker_crash_answers_what_it_held_dead_and_the_next_request_is_served(bridge):
    outcomes = {}

    pushed = threading.Semaphore(0)

    def one(url):
        try:
            ticket = bridge.Push(url, pid=server.pid)
            pushed.release()
            bridge.Pop(url, ticket)
            outcomes[url] = ("answered", None)
        except RuntimeError as error:
            outcomes[url] = (str(error), getattr(error, "reason", None))

    with serving(workers=4) as server:
        held = ["script://delay/30000/held-%d" % n for n in range(2)]
        threads = [threading.Thread(target=one, args=(url,)) for url in held]
        for thread in threads:
            thread.start()
        for _ in held:
            assert pushed.acquire(timeout=30)
        time.sleep(0.3)  # taken by the worker: a request is taken within milliseconds
        one("script://crash/now")
        for thread in threads:
            thread.join(timeout=60)
        assert outcomes == {url: ("Server sent dead result.", "crashed") for url in [*held, "script://crash/now"]}
        page = bridge.Pop("script://echo/next", bridge.Push("script://echo/next", pid=server.pid))
        assert page.url == "script://echo/next"
        assert len(worker_pids(server)) == 2
        assert "answering the 3 requests it held dead" in server.log()
        assert server.returncode is None


def test_killed_supervisor_takes_its_worker_along_and_a_waiting_client_fails_after_one_slice():
    with serving(workers=2) as server:
        [worker] = worker_pids(server)

        def kill_supervisor():
            server.end(signal.SIGKILL)

        report = waiting_through(server, "script://delay/60000/waits", kill_supervisor)
        assert report["outcome"] == "Server terminated."
        # One slice and a liveness test, far below the request's 60 s.
        assert report["waited"] < 30
        assert wait_until(lambda: not process_exists(worker))
        # What the killed supervisor left (any server that starts may reap it too).
        reaped = subprocess.run([server_binary(), "--reap"], capture_output=True, text=True, timeout=60)
        assert reaped.returncode == 0
        assert objects_of(server.pid) == []


def test_push_caught_behind_a_lock_a_dead_client_left_is_served_after_the_rebuild():
    with serving(workers=2, extra=["--wedge-limit", "2"]) as server:
        # A client that ends holding the request channel's mutex (a named
        # semaphore): the lock stays held for good.
        die_holding(FetchBridge.ServerNames(server.pid)["requestChannelMutex"])
        child = waiting_child("URL = 'script://echo/behind-the-lock'\n" + WAIT_FOR_ANSWER, server.pid)
        try:
            report = report_of(child)
        finally:
            child.kill()
            child.wait()
        # The push waited in slices, then submitted to the objects made anew.
        assert report["outcome"] == "answered"
        assert "objects rebuilt" in server.log()


def test_client_whose_request_went_with_the_old_objects_fails_after_one_slice():
    with serving(workers=2) as server:
        def make_ready_anew():
            # The ready mutex made anew, as a rebuild of the server's objects
            # makes it: same name, another object.
            ready = "/dev/shm/sem.Tarv_Browser_%d_Ready" % server.pid
            with open(ready, "rb") as old:
                content = old.read()
            os.remove(ready)
            with open(ready, "wb") as new:
                new.write(content)
            os.chmod(ready, 0o600)

        report = waiting_through(server, "script://silent/lost", make_ready_anew)
        assert report["outcome"] == "Server terminated."
        assert report["waited"] < 30


STORM_CLIENT = """
import os, sys
import FetchBridge as bridge
PID = int(sys.argv[1])
n = 0
while True:
    n += 1
    url = "script://echo/storm-%d-%d" % (os.getpid(), n)
    try:
        bridge.Pop(url, bridge.Push(url, pid=PID))
    except RuntimeError:
        pass
"""

PROBE = WAIT_FOR_ANSWER


def semaphore_temporaries():
    """The files the C library makes while it creates a named semaphore
    ("sem." and six random characters), before it links the final name."""
    return {name for name in os.listdir("/dev/shm") if re.fullmatch(r"sem\.[A-Za-z0-9]{6}", name)}


def test_kill_storm_of_busy_clients_leaves_the_server_serving():
    """Busy client processes SIGKILLed at random moments, a probe round trip
    every few seconds: every probe is answered, and after the stop and a
    reap nothing of the run is left."""
    kills_wanted = int(os.environ.get("TARV_KILL_STORM_KILLS", "300"))
    wedge_limit = 2
    bound = 3 * (wedge_limit + 5) + 10  # liveness, not timing
    rng = random.Random(os.getpid())
    temporary_before = semaphore_temporaries()
    stats = {"kills": 0, "probes": 0, "probes_answered_dead": 0, "longest_probe_s": 0.0}
    with serving(workers=4, extra=["--wedge-limit", str(wedge_limit)]) as server:
        def client():
            return subprocess.Popen([sys.executable, "-c", STORM_CLIENT, str(server.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        clients = [client() for _ in range(6)]
        probe = None
        probe_started = 0.0
        try:
            while stats["kills"] < kills_wanted or probe is not None:
                if stats["kills"] < kills_wanted:
                    time.sleep(rng.uniform(0.02, 0.15))
                    victim = rng.randrange(len(clients))
                    clients[victim].kill()
                    clients[victim].wait()
                    clients[victim] = client()
                    stats["kills"] += 1
                else:
                    time.sleep(0.05)
                if probe is None and (stats["kills"] % 40 == 0 or stats["kills"] >= kills_wanted):
                    probe = waiting_child("URL = 'script://echo/probe-%d'\n" % stats["probes"] + PROBE,
                                          server.pid)
                    probe_started = time.monotonic()
                if probe is not None and probe.poll() is not None:
                    # A probe is served, or, when it was queued in a channel
                    # that was abandoned, answered dead; never lost.
                    outcome = report_of(probe)["outcome"]
                    assert outcome in ("answered", "Server sent dead result. (crashed)"), \
                        "%s; server log:\n%s" % (outcome, server.log()[-6000:])
                    stats["probes_answered_dead"] += outcome != "answered"
                    stats["probes"] += 1
                    stats["longest_probe_s"] = max(stats["longest_probe_s"], time.monotonic() - probe_started)
                    probe = None
                elif probe is not None:
                    assert time.monotonic() - probe_started < bound, "a probe waited past %d s" % bound
            for each in clients:
                each.kill()
                each.wait()
            # A lock the last kills left held is found and recovered from
            # within the wedge limit and a rebuild.
            time.sleep(wedge_limit + 4)
            log = server.log()
            stats["rebuilds"] = log.count("objects rebuilt")
            stats["answered_dead"] = sum(int(n) for n in re.findall(r"answering the (\d+) requests", log))
            final = run_python("""
                import sys, FetchBridge as bridge
                url = "script://echo/final"
                print("FINAL", bridge.Pop(url, bridge.Push(url, pid=int(sys.argv[1]))).url)
            """, args=[str(server.pid)])
            assert "FINAL script://echo/final" in final.stdout.splitlines(), final.stderr
            assert server.end(signal.SIGTERM, limit=60) == 0
        finally:
            for each in clients + ([probe] if probe else []):
                each.kill()
                each.wait()
            server.end(signal.SIGKILL)
            # What the killed clients left (their tickets) goes with a reap;
            # a client killed inside sem_open leaves the C library's
            # temporary file of the semaphore it was making.
            subprocess.run([server_binary(), "--reap"], capture_output=True, timeout=60)
            for name in semaphore_temporaries() - temporary_before:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join("/dev/shm", name))
        assert objects_of(server.pid) == []
        print("kill storm:", json.dumps(stats), file=sys.stderr)
    assert stats["probes"] >= kills_wanted // 40
