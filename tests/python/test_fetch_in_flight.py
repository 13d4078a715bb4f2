"""The fetch engine with many transfers in flight: a server started with no
flags serves a thousand at once from one event loop, and a stop with hundreds
in flight ends within its drain limit and leaves nothing behind."""
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import own_objects_of, run_python, serving

IN_FLIGHT = 1000
HOLD_S = 2.0        # each page waits this long: all of them are in flight at once
SLEEP_LIMIT = 60    # longest a held answer waits for the test to let it go


class SlowHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, *args):
        pass

    def do_GET(self):
        site = self.server.site
        with site.lock:
            site.open += 1
            site.most = max(site.most, site.open)
        try:
            if self.path.startswith("/hold/"):
                site.released.wait(SLEEP_LIMIT)
            else:
                site.released.wait(HOLD_S)
            body = ("<p>%s</p>" % self.path).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass  # the engine gave up on it
        finally:
            with site.lock:
                site.open -= 1


class SlowSite(http.server.ThreadingHTTPServer):
    """A site that holds every answer, a thread per connection, listening with
    a backlog above the transfers in flight."""
    request_queue_size = 4096
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SlowHandler)
        self.site = self
        self.lock = threading.Lock()
        self.open = 0
        self.most = 0
        self.released = threading.Event()
        self.url = "http://127.0.0.1:%d" % self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.start()

    def handle_error(self, request, client_address):
        pass

    def close(self):
        self.released.set()
        self.shutdown()
        self.server_close()
        self.thread.join()


@pytest.fixture
def slow_site():
    site = SlowSite()
    yield site
    site.close()


# A thousand threads of one process, each pushing one page and popping it;
# the module's bound raised in its INI file to let them all in.
CRAWL = """
import json, sys, threading, FetchBridge
pid, base, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
FetchBridge.ConfigLogger(logLevel="FATAL")
outcomes = {}
def one(n):
    url = "%s/page/%d" % (base, n)
    try:
        ticket = FetchBridge.Push(url, pid=pid, options={"keep": 60000})
        page = FetchBridge.Pop(url, ticket)
        outcomes[n] = page.src if page.url == url else "wrong url " + page.url
    except Exception as error:
        outcomes[n] = "error: %s" % error
threads = [threading.Thread(target=one, args=(n,)) for n in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(outcomes))
"""


def ini_with_bound(tmp_path, bound):
    path = tmp_path / "Tarv.browser.curl.ini"
    path.write_text("[Tarv.browser.curl.Client]\nmaxThread=%d\n" % bound)
    return {"TARV_BROWSER_CURL_CONFIG": str(path)}


def test_a_thousand_fetches_in_flight_each_get_their_own_page(slow_site, tmp_path):
    with serving(workers=None, engine="fetch", extra=("--log-level", "WARN")) as server:
        done = run_python(CRAWL, args=(str(server.pid), slow_site.url, str(IN_FLIGHT)),
                          env=ini_with_bound(tmp_path, IN_FLIGHT + 24), timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
        outcomes = json.loads(done.stdout.strip().splitlines()[-1])
        wrong = {n: text for n, text in outcomes.items() if text != "<p>/page/%s</p>" % n}
        assert wrong == {}, list(wrong.items())[:5]
        assert len(outcomes) == IN_FLIGHT
        # All of them reached the site together: one event loop held them.
        assert slow_site.most >= IN_FLIGHT * 9 // 10, slow_site.most
    assert own_objects_of(server.pid) == []


HOLD = """
import sys, threading, FetchBridge
pid, base, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
FetchBridge.ConfigLogger(logLevel="FATAL")
def one(n):
    url = "%s/hold/%d" % (base, n)
    try:
        FetchBridge.Pop(url, FetchBridge.Push(url, pid=pid, options={"keep": 0}))
    except Exception as error:
        pass
threads = [threading.Thread(target=one, args=(n,), daemon=True) for n in range(count)]
for t in threads: t.start()
print("PUSHED", flush=True)
for t in threads: t.join()
"""


def test_stop_with_hundreds_of_transfers_in_flight_ends_within_the_drain_limit(slow_site, tmp_path):
    held = 300
    with serving(workers=None, engine="fetch", extra=("--log-level", "INFO")) as server:
        env = dict(os.environ, **ini_with_bound(tmp_path, held + 24))
        with subprocess.Popen([sys.executable, "-c", HOLD, str(server.pid), slow_site.url, str(held)],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env) as child:
            while child.stdout.readline().strip() not in ("PUSHED", ""):
                pass  # the module's load-time record comes first
            deadline = time.monotonic() + 60
            while slow_site.most < held and time.monotonic() < deadline:
                time.sleep(0.05)
            assert slow_site.most >= held, slow_site.most
            began = time.monotonic()
            assert server.end(signal.SIGTERM, limit=60) == 0
            took = time.monotonic() - began
        log = server.log()
        # Ended by the drain limit (10 s) and the engine's answer at once
        # (2 s), not by the transfers' own time (60 s): a liveness bound.
        assert took < 30, took
        assert "leaving them unanswered" not in log
        assert own_objects_of(server.pid) == []
