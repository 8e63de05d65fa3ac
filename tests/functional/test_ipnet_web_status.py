"""The live page's feed without a browser: the status each node serves, a node that stops
answering, and the page's address."""

import http.client
import json
import os
import re
import signal
import sys
import threading
import urllib.request

import pytest

from conftest import REPO, scaled
from ipnet_helpers import gen, up_script
from test_ipnet_web import Up, wait_for

sys.path.insert(0, str(REPO / "tools"))
from ipnet_lib import web  # noqa: E402


@pytest.mark.parametrize("text, expected", [
    ("iface if0 up 1 2 3 4\niface if1 down 0 0 0 0\nend\n",
     ({"if0": (True, 1, 2, 3, 4), "if1": (False, 0, 0, 0, 0)}, {})),
    ("end\n", ({}, {})),
    ("iface if0 up 1 2 3 4\nsock 3 10.0.0.1:1024 10.0.0.2:9000 ESTABLISHED 5 6 7 8 9\nend\n",
     ({"if0": (True, 1, 2, 3, 4)},
      {3: ("10.0.0.1:1024", "10.0.0.2:9000", "ESTABLISHED", 5, 6, 7, 8, 9)})),
    ("iface if0 up 1 2 3 4 5\nend\n", ({"if0": (True, 1, 2, 3, 4)}, {})),  # with the cut count
    ("iface if0 up 1 2 3 4\n", None),  # cut short: no end
    ("iface if0 sideways 1 2 3 4\nend\n", None),
    ("iface if0 up 1 2 -3 4\nend\n", None),
    ("sock x 10.0.0.1:1024 10.0.0.2:9000 ESTABLISHED 5 6 7 8 9\nend\n", None),
    ("sock 3 10.0.0.1:1024 10.0.0.2:9000 ESTABLISHED 5 6 7 8\nend\n", None),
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

    def __init__(self, up):
        self.state, self.cond = {}, threading.Condition()
        self.stream = urllib.request.urlopen(urllib.request.Request(
            up.base + "/events", headers={"X-Ipnet-Token": up.token}), timeout=scaled(30))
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
        events = Events(up)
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


@pytest.mark.parametrize("bound, host, allowed", [
    ("127.0.0.1", "127.0.0.1:8080", True), ("127.0.0.1", "localhost:8080", True),
    ("127.0.0.1", "127.0.0.1:8081", False),  # another port's name
    ("127.0.0.1", "attacker.example:8080", False),  # a name rebound to us
    ("127.0.0.1", "", False), ("127.0.0.1", "127.0.0.1", False),
    ("0.0.0.0", "192.0.2.7:8080", True), ("0.0.0.0", "attacker.example:8080", False),
    ("192.0.2.7", "192.0.2.7:8080", True), ("192.0.2.7", "198.51.100.1:8080", False),
])
def test_the_hosts_a_page_answers_as(bound, host, allowed):
    assert web.Gate(bound, 8080).host_allowed(host) is allowed


def test_only_the_token_holder_of_this_origin_drives_the_network(tmp_path):
    folder = gen(tmp_path, "host h1 h2\nlink h1 h2\n", name="net")
    (folder / "inside.bin").write_bytes(b"x" * 100)
    (folder / "escape").symlink_to("/etc")
    up = Up(folder)
    try:
        here = f"127.0.0.1:{up.port}"
        kill = "kill h1"
        refused = [  # (method, path, body, headers, token) and the status it gets
            ("GET", "/layout", None, {}, False, 403),
            ("GET", "/layout", None, {"X-Ipnet-Token": "guess"}, False, 403),
            ("GET", "/layout", None, {"Cookie": f"ipnet-token-{up.port}=guess"}, False, 403),
            ("GET", "/", None, {}, False, 403),
            ("GET", "/?token=guess", None, {}, False, 403),
            ("GET", "/page/app.js", None, {}, False, 403),
            ("POST", "/act", kill, {}, False, 403),
            ("GET", "/node/h1", None, {"Host": f"attacker.example:{up.port}"}, True, 400),
            ("GET", "/node/h1", None, {"Host": f"127.0.0.1:{up.port + 1}"}, True, 400),
            ("POST", "/act", kill, {"Origin": "http://attacker.example"}, True, 403),
            ("POST", "/act", kill, {"Origin": f"http://127.0.0.1:{up.port + 1}"}, True, 403),
            ("POST", "/act", kill, {"Origin": "null"}, True, 403),
            ("POST", "/act", kill, {"Sec-Fetch-Site": "same-site"}, True, 403),
            ("POST", "/act", kill, {"Sec-Fetch-Site": "cross-site"}, True, 403),
            ("GET", "/node/h1?from=abc", None, {}, True, 400),
            ("GET", "/node/h1?from=-1", None, {}, True, 400),
            ("POST", "/act", b"h1 li \xff", {}, True, 400),
            ("POST", "/act", "h1 li\nkill h1", {}, True, 400),
            ("POST", "/act", "all li", {}, True, 400),
            ("POST", "/act", "draw /tmp/x.svg", {}, True, 400),
            ("POST", "/act", "h1 sf /etc/passwd 10.0.0.2 9000", {}, True, 403),
            ("POST", "/act", "h1 sf escape/passwd 10.0.0.2 9000", {}, True, 403),
            ("POST", "/act", "h2 rf ../got.bin 9000", {}, True, 403),
            ("POST", "/act", "h2 rf /tmp/got.bin 9000", {}, True, 403),
        ]
        for method, path, body, headers, token, status in refused:
            got, text = up.request(method, path, body, headers, token)
            assert got == status, (method, path, headers, got, text)
            assert "Traceback" not in text
        assert "network's folder, not '/etc/passwd'" in up.request(
            "POST", "/act", "h1 sf /etc/passwd 10.0.0.2 9000")[1]
        # With the token, from this origin, it all works; the page's own address sets the
        # cookie, only for this port and never sent by another site.
        conn = http.client.HTTPConnection("127.0.0.1", up.port, timeout=scaled(30))
        conn.request("GET", f"/?token={up.token}")
        reply = conn.getresponse()
        reply.read()
        assert reply.status == 200
        cookie = reply.getheader("Set-Cookie")
        assert cookie.startswith(f"ipnet-token-{up.port}={up.token};")
        assert "SameSite=Strict" in cookie and "HttpOnly" in cookie
        assert reply.getheader("X-Frame-Options") == "DENY"
        conn.close()
        assert up.request("GET", "/layout", headers={"Cookie": f"ipnet-token-{up.port}="
                                                    f"{up.token}"}, token=False)[0] == 200
        assert up.request("GET", "/node/h1", headers={"Host": here, "Origin": f"http://{here}",
                                                      "Sec-Fetch-Site": "same-origin"})[0] == 200
        assert up.request("POST", "/act", "h2 rf inside-got.bin 9000")[0] == 200
        assert up.request("POST", "/act", "h1 sf inside.bin 10.0.0.2 9000")[0] == 200
        up.wait_line("recvfile done", 20)
        assert (folder / "inside-got.bin").read_bytes() == b"x" * 100
        cost = json.loads(up.request("GET", "/cost")[1])
        assert cost["refused"] >= 14  # the gate's own refusals
    finally:
        up.stop()
    assert not any("web> kill h1" in line for line in up.lines)
    assert not any("Traceback" in line for line in up.lines)


def test_the_sessions_actions_replay_as_a_script(tmp_path):
    folder = gen(tmp_path, "host h1 h2\nlink h1 h2\n", name="net")
    up = Up(folder)
    try:
        for line in ("h2 a 9000", "h1 c 10.0.0.2 9000", "kill h2", "restart h2", "h1 li"):
            assert up.request("POST", "/act", line) == (200, "done"), line
        assert up.request("POST", "/act", "h3 li")[0] == 400  # refused: not in the script
        status, script = up.request("GET", "/script")
        assert status == 200
    finally:
        up.stop()
    lines = [line for line in script.splitlines() if not line.startswith("#")]
    assert [line for line in lines if not line.startswith("wait ")] == [
        "h2 a 9000", "h1 c 10.0.0.2 9000", "kill h2", "restart h2", "h1 li"]
    assert all(float(line.split()[1]) >= 0.1 for line in lines if line.startswith("wait "))
    replayed = up_script(folder, script + "expect h1 if0\n")
    assert replayed.returncode == 0, replayed.stdout + replayed.stderr
    assert "script passed: 1 expect(s) met" in replayed.stdout
