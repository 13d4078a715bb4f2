"""The installed package, from outside the source tree: what `pip install .`
put into the environment works on its own (no PYTHONPATH, no
TARV_BROWSER_SERVER)."""
import os
import subprocess
import sys
import sysconfig

import pytest

import FetchBridge
import RenderBridge
import tarv
from tarv.server import find_binary

INSTALLED = sysconfig.get_paths()["platlib"]


def test_everything_comes_from_the_environment():
    assert "TARV_BROWSER_SERVER" not in os.environ and "PYTHONPATH" not in os.environ
    for module in (tarv, FetchBridge, RenderBridge):
        assert module.__file__.startswith(INSTALLED + os.sep), module.__file__
    package = os.path.dirname(tarv.__file__)
    assert find_binary() == os.path.join(package, "bin", "browser-server")
    for typed in (os.path.join(package, "py.typed"), os.path.join(INSTALLED, "FetchBridge.pyi"),
                  os.path.join(INSTALLED, "RenderBridge.pyi")):
        assert os.path.isfile(typed), typed


def test_a_round_trip_through_the_installed_server():
    with tarv.Server("script", args=["--workers", "2"]) as server:
        page = tarv.fetch("script://echo/smoke", server=server, cookie="k=v", headers={"X-Smoke": "1"})
        assert page.last_modified == "echo" and "cookie=k=v\n" in page.text and "headers=X-Smoke: 1\n" in page.text
        with pytest.raises(tarv.DeadResult) as raised:
            tarv.fetch("script://dead/smoke", server=server)
        assert str(raised.value) == "Server sent dead result." and isinstance(raised.value, RuntimeError)
        done = subprocess.run([sys.executable, "-m", "tarv", "fetch", "script://echo/cli", "--pid", str(server.pid)],
                              capture_output=True)
        assert done.returncode == 0 and b"snapshot=1\n" in done.stdout, done.stderr
    assert not server.alive


def test_the_crawl_state_scripts_come_with_the_package():
    from tarv.crawl import state
    folder = os.path.join(os.path.dirname(state.__file__), "lua")
    assert sorted(name[:-4] for name in os.listdir(folder)) == sorted([*state.SCRIPTS, "look_up", "take"])
    for name in state.SCRIPTS:
        text = state.script(name)
        assert "redis.call(" in text and "-- include:" not in text, name
