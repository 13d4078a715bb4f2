"""The processes the bench starts: browser-server (through tarv.Server),
nginx, the slow site, and each measuring program. Every one is a child of
the bench and is stopped by it."""
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

from local_http import unused_port

from . import SLOW_SITE


class BenchError(RuntimeError):
    pass


def browser_server(binary, engine, workers, log_path, extra=(), env=None):
    """browser-server --engine NAME as a tarv.Server (the build's package,
    put on sys.path by use_build), until its stop(); its log goes to a file.
    `workers` None leaves --workers out (the engine's default); `env` adds to
    the environment (TARV_CHROMIUM)."""
    from tarv.errors import ServerError
    from tarv.server import Server

    args = ([] if workers is None else ["--workers", str(workers)]) + list(extra)
    try:
        return Server(engine, args, binary, env=env, log_file=log_path)
    except ServerError as error:
        raise BenchError("browser-server --engine %s did not start (see %s): %s" % (engine, log_path, error))


def use_build(build):
    """The bench process itself: the package tarv and the modules of `build`
    importable, and as many open files as the hard limit allows, for it and
    every process it starts (a thousand connections at once need more than
    the usual 1,024)."""
    sys.path.insert(0, os.path.join(build, "python"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Nginx:
    """nginx in the foreground on 127.0.0.1, with a config made from
    bench/nginx/nginx.conf.in and every path in `prefix`."""

    def __init__(self, template, prefix, root):
        os.makedirs(prefix, exist_ok=True)
        self.port = unused_port()
        with open(template) as source:
            config = source.read()
        for key, value in (("@PREFIX@", prefix), ("@PORT@", str(self.port)), ("@ROOT@", root)):
            config = config.replace(key, value)
        path = os.path.join(prefix, "nginx.conf")
        with open(path, "w") as out:
            out.write(config)
        self.process = subprocess.Popen(["nginx", "-p", prefix, "-c", path],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        give_up = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > give_up:
                    self.stop()
                    raise BenchError("nginx did not start (see %s/error.log)" % prefix)
                time.sleep(0.05)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)  # graceful: workers finish, master removes its pid file
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class SlowSiteProcess:
    """The slow site (tests/support/slow_site.py) in a process of its own (so
    that its work is neither the bench's nor the client's, and is measured
    apart), on a free loopback port, until stop()."""

    def __init__(self, pages, python=None):
        self.port = unused_port()
        self.pages = pages
        self.process = subprocess.Popen([python or sys.executable, SLOW_SITE, "--port", str(self.port), "--pages",
                                         str(pages)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("serving"):
            self.stop()
            raise BenchError("the slow site did not start")
        self.pid = self.process.pid

    def url(self, n):
        return "http://127.0.0.1:%d/p/%d" % (self.port, n)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


def run_measured(command, out_path, env=None, timeout=900, cwd=None, peaks=None):
    """Like run_program, and also the measuring process's own peak resident
    memory (its rusage) and, through `peaks` (an accounting.PeakMemory),
    the sampled peaks of it ("client") and of what `peaks` already watches.
    Returns (series, {"client": bytes, ..., "client_cpu_s": seconds}), the
    last the processor time of the whole process and of the children it
    waited for (rusage)."""
    if os.path.exists(out_path):
        os.remove(out_path)
    full_env = dict(os.environ)
    full_env.update(env or {})
    with tempfile.TemporaryFile(mode="w+") as errors:
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=errors, env=full_env, cwd=cwd,
                                   text=True)
        if peaks is not None:
            peaks.add("client", process.pid)
        give_up = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > give_up:
                process.kill()
                os.wait4(process.pid, 0)
                process.returncode = -9
                raise BenchError("%s took longer than %d s" % (os.path.basename(command[0]), timeout))
            time.sleep(0.05)
        process.returncode = os.waitstatus_to_exitcode(status)
        if peaks is not None:
            peaks.remove("client")
        errors.seek(0)
        text = errors.read()
    if process.returncode != 0 or not os.path.exists(out_path):
        raise BenchError("%s failed (%d): %s" % (" ".join(command[:3]), process.returncode, text.strip()[-600:]))
    with open(out_path) as source:
        series = json.load(source)["series"]
    found = dict(peaks.bytes) if peaks is not None else {}
    found["client"] = max(found.get("client", 0), usage.ru_maxrss * 1024)
    found["client_cpu_s"] = usage.ru_utime + usage.ru_stime  # with the children it waited for
    return series, found


def run_program(command, out_path, env=None, timeout=600, cwd=None):
    """Runs one measuring program (its standard output, the module's log,
    is discarded) and returns the series it wrote to `out_path`."""
    if os.path.exists(out_path):
        os.remove(out_path)
    full_env = dict(os.environ)
    full_env.update(env or {})
    try:
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=full_env,
                              timeout=timeout, text=True, cwd=cwd)
    except subprocess.TimeoutExpired:
        raise BenchError("%s took longer than %d s" % (os.path.basename(command[0]), timeout))
    if done.returncode != 0 or not os.path.exists(out_path):
        raise BenchError("%s failed (%d): %s" % (" ".join(command[:3]), done.returncode, done.stderr.strip()[-600:]))
    with open(out_path) as source:
        return json.load(source)["series"]
