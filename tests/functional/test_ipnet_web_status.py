"""The live page's feed without a browser: the status each node serves, a node that stops
answering, and the page's address."""

import json
import os
import re
import signal
import sys
import threading
import urllib.request

import pytest

from conftest import REPO, scaled
from ipnet_helpers import gen
from test_ipnet_web import Up, wait_for

sys.path.insert(0, str(REPO / "tools"))
from ipnet_lib import web  # noqa: E402


@pytest.mark.parametrize("text, expected", [
    ("iface if0 up 1 2 3 4\niface if1 down 0 0 0 0\nend\n",
     {"if0": (True, 1, 2, 3, 4), "if1": (False, 0, 0, 0, 0)}),
    ("iface if0 up 1 2 3 4 5\nend\n", {"if0": (True, 1, 2, 3, 4)}),  # with the cut count
    ("end\n", {}),
    ("iface if0 up 1 2 3 4\n", None),  # cut short: no end
    ("iface if0 sideways 1 2 3 4\nend\n", None),
    ("iface if0 up 1 2 -3 4\nend\n", None),
])
def test_status_snapshots(text, expected):
    assert web.parse_status(text) == expected


@pytest.mark.parametrize("text, expected", [
    ("8080", ("127.0.0.1", 8080)), ("0.0.0.0:80", ("0.0.0.0", 80)),
    ("localhost:0", ("localhost", 0)),
])
def test_addresses(text, expected):
    assert web.parse_address(text) == expected


@pytest.mark.parametrize("text", ["", "web", "1.2.3.4:", "70000", "1.2.3.4:-1"])
def test_bad_addresses(text):
    with pytest.raises(ValueError):
        web.parse_address(text)


class Events:
    """The page's event stream, merged into one state as a page would."""

    def __init__(self, url):
        self.state, self.cond = {}, threading.Condition()
        self.stream = urllib.request.urlopen(url + "events", timeout=scaled(30))
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.stream:
            if raw.startswith(b"data: "):
                with self.cond:
                    self.state.update(json.loads(raw[6:]))
                    self.cond.notify_all()

    def wait(self, key, value, timeout=10):
        with self.cond:
            return self.cond.wait_for(lambda: self.state.get(key) == value, scaled(timeout))


def test_a_node_that_does_not_answer_is_shown_so_and_holds_up_nothing(tmp_path):
    folder = gen(tmp_path, "host h1 h2\nrouter r1\nlink h1 r1\nlink r1 h2\n", name="net")
    up = Up(folder)
    try:
        events = Events(up.url)
        assert events.wait("n:h1", "running")
        up.type("nodes")
        pid = int(up.wait_line(re.compile(r"ipnet: h1\s+pid (\d+)"), 10).group(1))
        os.kill(pid, signal.SIGSTOP)
        try:
            assert events.wait("n:h1", "silent")
            # The console and the other nodes go on meanwhile.
            up.type("r1 li")
            up.wait_line("r1|  if1", 10)
            assert events.state["n:r1"] == "running"
        finally:
            os.kill(pid, signal.SIGCONT)
        assert events.wait("n:h1", "running")
        # Traffic shows as packets a second on the interface that sends it.
        up.type("expect h2 hello --timeout 10 --every 0.3 h1 send 10.1.0.2 hello")
        assert wait_for(lambda: events.state.get("i:h1/if0", [0, 0])[1] > 0, 10)
    finally:
        up.stop()
