"""ServerNames: the names of a server's named objects and the prefixes of
all it and its requests make, from the modules that make them, are those a
running server's objects carry in /dev/shm."""
import os

import pytest

import FetchBridge
import RenderBridge
from conftest import serving

NAMES_OF_4242 = {
    "ready": "Tarv_Browser_4242_Ready",
    "requestSegment": "Tarv_Browser_4242_Request",
    "requestChannelMutex": "Tarv_Browser_4242_Request_Channel_Mutex",
    "requestChannelCondition": "Tarv_Browser_4242_Request_Channel_Condition",
    "serverPrefix": "Tarv_Browser_4242_",
    "ticketPrefix": "Tarv_4242_Ticket_",
}


@pytest.mark.parametrize("module", [FetchBridge, RenderBridge], ids=["FetchBridge", "RenderBridge"])
def test_both_modules_give_the_same_names(module):
    assert module.ServerNames(4242) == NAMES_OF_4242
    assert module.ServerNames(pid=42)["serverPrefix"] == "Tarv_Browser_42_"


def test_a_running_server_and_its_tickets_carry_those_names(bridge):
    with serving(workers=1) as server:
        names = bridge.ServerNames(server.pid)
        # Named mutexes are POSIX semaphores: "sem." before their names.
        shm = set(os.listdir("/dev/shm"))
        for mutex in ("ready", "requestChannelMutex"):
            assert "sem." + names[mutex] in shm, mutex
        for segment in ("requestSegment", "requestChannelCondition"):
            assert names[segment] in shm, segment
        mine = [entry for entry in shm if "_%d_" % server.pid in entry]
        assert mine and all(entry.removeprefix("sem.").startswith(names["serverPrefix"]) for entry in mine), mine
        ticket = bridge.Push("script://echo/names", pid=server.pid)
        assert ticket.startswith(names["ticketPrefix"])
        assert ticket in server.tickets()
        assert bridge.Pop("script://echo/names", ticket).url == "script://echo/names"
