"""python -m tarv fetch: one page from the command line."""
from __future__ import annotations

import subprocess
import sys
from typing import List

import pytest

import tarv
from conftest import needs_chromium, unique


def cli(args: List[str]) -> "subprocess.CompletedProcess[bytes]":
    return subprocess.run([sys.executable, "-m", "tarv", *args], capture_output=True, timeout=300)


def test_a_page_prints_its_head_then_its_body(script_server: tarv.Server, tmp_path) -> None:
    url = "script://echo/" + unique("cli")
    args = ["fetch", url, "--pid", str(script_server.pid), "--header", "X-One: 1", "--header", "X-Two:2"]
    shown = cli(args)
    assert (shown.returncode, shown.stderr) == (0, b"")
    head, _, body = shown.stdout.partition(b"\n\n")
    assert b"headers=X-One: 1\nX-Two: 2\n" in body and b"snapshot=1\n" in body
    saved = tmp_path / "page.html"
    written = cli(args + ["-o", str(saved)])
    assert written.returncode == 0 and written.stdout.endswith(b"\n\n") and head + b"\n\n" == written.stdout
    assert saved.read_bytes() == body


@pytest.mark.parametrize("args, message", [
    (["fetch", "script://dead/x", "--pid", "{pid}"], b"tarv: DeadResult: Server sent dead result.\n"),
    (["fetch", "script://echo/x", "--pid", "4000000000"],
     b"tarv: ServerGone: Server stop serve request. (no browser-server serves as 4000000000)\n"),
    (["fetch", "script://echo/x", "--pid", "{pid}", "--png", "x.png"], b"tarv: --png needs --render\n"),
])
def test_a_failure_is_one_line_and_status_1(script_server: tarv.Server, args: List[str], message: bytes) -> None:
    done = cli([arg.replace("{pid}", str(script_server.pid)) for arg in args])
    assert (done.returncode, done.stdout, done.stderr) == (1, b"", message)


def test_without_a_pid_a_server_is_started_for_the_call(site: str) -> None:
    done = cli(["fetch", site + "/utf8"])
    assert done.returncode == 0, done.stderr
    head, _, body = done.stdout.partition(b"\n\n")
    assert body == "<html><body>Grüße, 東京</body></html>".encode("utf-8")
    assert head.startswith(b"HTTP/1.0 200 OK\n") and b"\nX-Site: tarv-test" in head


@needs_chromium
def test_render_writes_the_snapshot(render_server: tarv.Server, site: str, tmp_path) -> None:
    png = tmp_path / "page.png"
    done = cli(["fetch", site + "/utf8", "--render", "--png", str(png), "--pid", str(render_server.pid)])
    assert done.returncode == 0, done.stderr
    assert "Grüße, 東京".encode("utf-8") in done.stdout
    assert png.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
