"""One network over three machines: `ipnet gen --place` puts h1 on the first, the router r1 on
the second, r2 and h2 on the third (their link stays on that machine's loopback). The machines
are network namespaces joined by a bridge (machines.py); each node runs in its machine's.

    m1 10.77.0.1: h1 --- m2 10.77.0.2: r1 --- m3 10.77.0.3: r2 --- h2
"""

import sys

import pytest

from conftest import REPO, Node, scaled
from ipnet_helpers import CHAIN, ipnet
from machines import Machines, address
from netns import Unavailable
from test_tcp_files import payload, transfer

sys.path.insert(0, str(REPO / "tools"))
from ipnet_lib import procinfo  # noqa: E402

PLACE = {"h1": 0, "r1": 1, "r2": 2, "h2": 2}
H2 = "10.2.0.2"
# RIP update, timeout and garbage seconds: routes are learned within seconds.
TIMERS = "1,6,4"


@pytest.fixture
def machines():
    try:
        m = Machines(3)
    except Unavailable as e:
        pytest.skip(f"cannot make the machines: {e}")
    yield m
    m.close()


@pytest.fixture
def placed(tmp_path, machines):
    """{node: Node} of the chain placed over the machines, every node started."""
    topo, place = tmp_path / "chain.topo", tmp_path / "chain.place"
    topo.write_text(CHAIN)
    place.write_text("".join(f"{address(m)} {node}\n" for node, m in PLACE.items()))
    out = tmp_path / "net"
    result = ipnet("gen", topo, out, "--place", place, "--routing", "rip", "--rip-timers", TIMERS)
    assert result.returncode == 0, result.stderr
    checked = ipnet("check", out)
    assert checked.returncode == 0, checked.stdout
    nodes = {}
    try:
        for node, m in PLACE.items():
            nodes[node] = Node(out / f"{node}.lnx", name=node, wrap=machines[m].argv)
        yield nodes
    finally:
        for node in nodes.values():
            node.stop()


def test_links_between_machines_bind_the_machines_addresses(placed, tmp_path):
    conf = (tmp_path / "net" / "r1.lnx").read_text()
    assert "interface if0 10.0.0.2/24 10.77.0.2:5001" in conf
    assert "neighbor 10.0.0.1 at 10.77.0.1:5000 via if0" in conf
    bound = {}
    for name, node in placed.items():
        assert node.wait_until(lambda: len(procinfo.bound_udp(node.proc.pid)) >= 1, timeout=10)
        bound[name] = procinfo.bound_udp(node.proc.pid)
    # Between machines: the machine's own address; never loopback.
    assert ("10.77.0.1", 5000) in bound["h1"]
    assert {("10.77.0.2", 5001), ("10.77.0.2", 5002)} <= bound["r1"]
    assert ("10.77.0.3", 5003) in bound["r2"]
    cross = {5000, 5001, 5002, 5003}
    assert not [e for b in bound.values() for e in b if e[0] == "127.0.0.1" and e[1] in cross]
    # Within one machine the link stays on loopback.
    assert ("127.0.0.1", 5004) in bound["r2"] and ("127.0.0.1", 5005) in bound["h2"]


def test_rip_converges_and_a_probe_and_a_file_cross_the_machines(placed, tmp_path):
    h1, h2, r1 = placed["h1"], placed["h2"], placed["r1"]
    # r1 learns h2's link from r2 on the third machine.
    assert r1.wait_until(lambda: _learned(r1, "10.2.0.0/24"), timeout=30, interval=0.5), \
        r1.stdout()
    # A probe: test packets until one arrives through both routers (TTL 32 less three hops).
    seen = f"Src: 10.0.0.1, Dst: {H2}, TTL:  29, Data:  probe"

    def probe_arrived():
        h1.cmd(f"send {H2} probe")
        return h2.out.wait_for(lambda d: seen.encode() in d, 0.5)

    assert h1.wait_until(probe_arrived, timeout=30, interval=0.1), h2.stdout()
    transfer(h1, h2, H2, payload(300_000), tmp_path, timeout=scaled(60))


def _learned(node, prefix):
    """Lists the node's routes; true when a route to `prefix` learned by RIP shows."""
    mark = node.cmd("lr")
    return node.out.wait_for(
        lambda d: any(line.startswith(b"R") and prefix.encode() in line
                      for line in d[mark:].splitlines()), 1)
