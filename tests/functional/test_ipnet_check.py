"""tools/ipnet check: each kind of fault, on hand-broken copies of a generated network."""

import re
import subprocess

import pytest

from conftest import BIN, REPO, scaled
from ipnet_helpers import RING, gen, ipnet

BASE = 26000  # check binds nothing; fixed ports keep the expected texts readable
PORT = {"r1 if0": BASE, "r2 if0": BASE + 1, "h1 if0": BASE + 8, "h2 if0": BASE + 10}


def edit(folder, node, old, new):
    path = folder / f"{node}.lnx"
    text = path.read_text()
    assert old in text, (old, text)
    path.write_text(text.replace(old, new))


@pytest.fixture
def ring(tmp_path):
    return gen(tmp_path, RING, name="ring", base_port=BASE)


def test_a_generated_network_passes_with_one_line(ring):
    result = ipnet("check", ring)
    assert result.returncode == 0
    assert result.stdout.splitlines() == [
        f"ipnet check: {ring}: 6 nodes, 12 interfaces, neighbours agree, endpoints and "
        "addresses unique, all 60 node-to-address paths deliver"]


# (node, text, replacement, lines the report must hold)
FAULTS = {
    "neighbour not declared back": (
        "r2", f"neighbor 10.0.0.1 at 127.0.0.1:{PORT['r1 if0']} via if0\n", "",
        [f"r1.lnx:5: r1 if0 neighbour 10.0.0.2 at 127.0.0.1:{PORT['r2 if0']}: r2 if0 does not "
         f"declare 10.0.0.1 at 127.0.0.1:{PORT['r1 if0']} back"]),
    "neighbour at an endpoint nobody binds": (
        "h1", f"at 127.0.0.1:{PORT['h1 if0'] + 1}", "at 127.0.0.1:1",
        ["h1.lnx:3: h1 if0 neighbour 10.4.0.2 at 127.0.0.1:1: no node binds that endpoint"]),
    "UDP port used twice": (
        "h2", f"10.5.0.1/24 127.0.0.1:{PORT['h2 if0']}", f"10.5.0.1/24 127.0.0.1:{PORT['h1 if0']}",
        [f"UDP endpoint 127.0.0.1:{PORT['h1 if0']} is used by both h1 if0 and h2 if0"]),
    "clashing addresses in one subnet": (
        "h2", "interface if0 10.5.0.1/24", "interface if0 10.5.0.2/24",
        ["address 10.5.0.2 is used by both h2 if0 and r3 if2"]),
    "line the node would refuse": (
        "r4", "routing static", "routing static\nswitch on",
        ["r4.lnx: Parse error on line 8:  Unrecognized token switch"]),
    # r2 forgets h2's link: everything that crosses r2 towards it is lost there.
    "no route": (
        "r2", "route 10.5.0.0/24 via 10.1.0.2\n", "",
        [f"{src} -> {dst}: r2 has no route to {addr}"
         for src in ("h1", "r1", "r2")
         for dst, addr in (("h2 10.5.0.1", "10.5.0.1"), ("r3 10.5.0.2", "10.5.0.2"))]),
    # r2 sends h2's link back to r1, which sends it to r2 again.
    "routing loop": (
        "r2", "route 10.5.0.0/24 via 10.1.0.2", "route 10.5.0.0/24 via 10.0.0.1",
        ["h1 -> h2 10.5.0.1: loop h1 -> r1 -> r2 -> r1",
         "r2 -> r3 10.5.0.2: loop r2 -> r1 -> r2"]),
}


def assert_reported(folder, node, old, new, expected):
    edit(folder, node, old, new)
    result = ipnet("check", folder)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    for line in expected:
        assert line in lines, result.stdout
    assert lines[-1].startswith("ipnet check: ") and "problem(s)" in lines[-1]


@pytest.mark.parametrize("node,old,new,expected", FAULTS.values(), ids=FAULTS.keys())
def test_each_fault_is_reported(ring, node, old, new, expected):
    assert_reported(ring, node, old, new, expected)


def test_undeliverable_pairs_are_exactly_those_the_fault_breaks(ring):
    edit(ring, "r2", "route 10.5.0.0/24 via 10.1.0.2\n", "")
    lines = ipnet("check", ring).stdout.splitlines()[:-1]
    assert sorted(line.split(":")[0] for line in lines) == sorted(
        f"{src} -> {dst}" for src in ("h1", "r1", "r2") for dst in ("h2 10.5.0.1", "r3 10.5.0.2"))


def test_a_path_of_32_hops_is_lost(tmp_path):
    # r0 - r1 - ... - r32: a packet starts with TTL 32 and each receiver takes one off.
    chain = "\n".join(f"link r{i} r{i + 1}" for i in range(32))
    names = " ".join(f"r{i}" for i in range(33))
    folder = gen(tmp_path, f"router {names}\n{chain}\n", base_port=BASE)
    lines = ipnet("check", folder).stdout.splitlines()[:-1]
    faults = [line for line in lines if not line.startswith("ipnet check: warning: ")]
    assert sorted(faults) == ["r0 -> r32 10.31.0.2: TTL runs out at r32",
                              "r32 -> r0 10.0.0.1: TTL runs out at r0"]
    # Paths of 16 links and more still deliver test packets, but not TCP: one is named.
    warned = re.fullmatch(r"ipnet check: warning: r(\d+) -> r(\d+) \S+ crosses (\d+) links: "
                          r"TCP between nodes cannot \(its TTL 16 crosses at most 15\)",
                          lines[-1])
    assert warned, lines
    a, b, links = map(int, warned.groups())
    assert abs(a - b) == links and 16 <= links < 32


def test_an_empty_folder_is_an_error(tmp_path):
    result = ipnet("check", tmp_path)
    assert result.returncode == 1 and "no *.lnx files" in result.stdout


@pytest.fixture
def rip_ring(tmp_path):
    return gen(tmp_path, RING, name="ring", base_port=BASE, extra=("--routing", "rip"))


def test_a_generated_rip_network_passes_and_says_rip_was_checked(rip_ring):
    result = ipnet("check", rip_ring)
    assert result.returncode == 0
    assert result.stdout.splitlines() == [
        f"ipnet check: {rip_ring}: 6 nodes, 12 interfaces, neighbours agree, endpoints and "
        "addresses unique, 4 RIP speakers advertise to RIP speakers and back, all 60 "
        "node-to-address paths deliver over the routes RIP converges to"]


# (node, text, replacement, lines the report must hold) on the ring with RIP routers
RIP_FAULTS = {
    "RIP neighbour that does not speak RIP": (
        "r2", "routing rip", "routing static",
        ["r1.lnx:13: r1 advertises RIP to r2 if0, which does not speak RIP (no 'routing rip')",
         "r3.lnx:13: r3 advertises RIP to r2 if1, which does not speak RIP (no 'routing rip')",
         "r2 -> h1 10.4.0.1: r2 has no route to 10.4.0.1"]),
    "RIP neighbour that does not advertise back": (
        "r2", "rip advertise-to 10.0.0.1\n", "",
        ["r2 if0 takes RIP from r1 if0 but does not advertise to 10.0.0.1 back"]),
    # Nobody announces h2's link: RIP gives no way there.
    "link nobody originates": (
        "r3", "rip originate prefix 10.5.0.0/24\n", "",
        ["h1 -> h2 10.5.0.1: r1 has no route to 10.5.0.1",
         "r4 -> h2 10.5.0.1: r4 has no route to 10.5.0.1"]),
    "originated prefix of no interface": (
        "r2", "rip originate prefix 10.0.0.0/24", "rip originate prefix 10.9.0.0/24",
        ["r2.lnx: Parse error on line 8:  No matching prefix 10.9.0.0/24 in config"]),
    "RIP neighbour that is no neighbour": (
        "r2", "rip advertise-to 10.0.0.1", "rip advertise-to 10.0.0.9",
        ["r2.lnx: Parse error on line 10:  RIP neighbor 10.0.0.9 is not a neighbor IP"]),
    "timers that are no numbers": (
        "r2", "routing rip", "routing rip\nrip timers 5 x 20",
        ["r2.lnx: Parse error on line 8:  Invalid RIP timer:  x"]),
    "timeout within an update": (
        "r2", "routing rip", "routing rip\nrip timers 30 30 20",
        ["r2.lnx: Parse error on line 8:  RIP timeout 30 must be longer than the update "
         "interval 30"]),
    "bad routing type": (
        "r2", "routing rip", "routing ospf",
        ["r2.lnx: Parse error on line 7:  Invalid routing type:  ospf"]),
}


@pytest.mark.parametrize("node,old,new,expected", RIP_FAULTS.values(), ids=RIP_FAULTS.keys())
def test_each_rip_fault_is_reported(rip_ring, node, old, new, expected):
    assert_reported(rip_ring, node, old, new, expected)


def test_metric_16_is_out_of_reach(tmp_path):
    # r0 - r1 - ... - r16 - h: h's link is announced with metric 1 by r16, and 16 (unreachable)
    # is what r1 makes of it; r16 in turn cannot reach the link of r0 and r1.
    chain = "\n".join(f"link r{i} r{i + 1}" for i in range(16))
    names = " ".join(f"r{i}" for i in range(17))
    folder = gen(tmp_path, f"router {names}\nhost h\n{chain}\nlink r16 h\n", base_port=BASE,
                 extra=("--routing", "rip"))
    lines = ipnet("check", folder).stdout.splitlines()
    for expected in ("r0 -> h 10.16.0.2: r0 has no route to 10.16.0.2",
                     "r1 -> h 10.16.0.2: r1 has no route to 10.16.0.2",
                     "h -> r0 10.0.0.1: r16 has no route to 10.0.0.1"):
        assert expected in lines
    assert not any(line.startswith(("r2 -> h ", "h -> r2 ")) for line in lines)


# Lines a node refuses, and one it reads past; check must say what the node says.
NODE_REFUSES = [
    "interface if1 10.9.0.1/24",
    "interface if1 10.9.0.1/33 127.0.0.1:1",
    "interface if1 10.9.0.1/24 127.0.0.1",
    "interface if1 10.9.0.1/24 127.0.0.1:99999",
    "interface if1 10.9.0.01/24 127.0.0.1:1",
    "neighbor 10.0.0.2 atx 127.0.0.1:1 via if0",
    "neighbor 10.0.0.2 to 127.0.0.1:1 via if0",
    "route x via 10.0.0.2",
    "route 10.9.0.0/24 via",
    "routing",
    "routing Static",
    "rip  originate prefix 10.0.0.0/24",
    "rip originate prefix",
    "rip advertise-to",
    "rip timers 5 30",
    "Interface if1 10.9.0.1/24 127.0.0.1:1",
    "w" * 100_000,  # a line of 65,536 bytes or more ends the node's reading
]


@pytest.mark.parametrize("bad", NODE_REFUSES, ids=lambda line: line[:40])
def test_check_says_what_the_node_says(tmp_path, bad):
    folder = tmp_path / "net"
    folder.mkdir()
    (folder / "n.lnx").write_text("interface if0 10.0.0.1/24 127.0.0.1:1\n"
                                  f"neighbor 10.0.0.2 at 127.0.0.1:2 via if0\n# x\n{bad}\n")
    node = subprocess.run([BIN, "-config", "n.lnx"], cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=scaled(10))
    assert node.returncode == 2
    said = (node.stdout + node.stderr).rstrip("\n")
    assert said.startswith("Parse error on line 4:  "), said
    assert f"n.lnx: {said}" in ipnet("check", folder).stdout.splitlines()


OUTSIDE = "# outside 127.0.0.1:5400 to 127.0.0.1:5300 a relay started by hand\n"


def test_a_neighbour_declared_outside_the_folder_is_information(tmp_path):
    # h1 sends to a relay at 5400 that hands on to h2 (5300); h2 sends to h1 straight.
    folder = tmp_path / "net"
    folder.mkdir()
    (folder / "h1.lnx").write_text(OUTSIDE + "interface if0 10.0.0.1/24 127.0.0.1:5200\n"
                                   "neighbor 10.0.0.2 at 127.0.0.1:5400 via if0\n")
    (folder / "h2.lnx").write_text("interface if0 10.0.0.2/24 127.0.0.1:5300\n"
                                   "neighbor 10.0.0.1 at 127.0.0.1:5200 via if0\n")
    result = ipnet("check", folder)
    assert result.returncode == 0, result.stdout
    assert result.stdout.splitlines()[0] == (
        "ipnet check: h1.lnx:1: 127.0.0.1:5400 is outside the folder, which hands on to "
        "127.0.0.1:5300: a relay started by hand")
    # Without the line it is a fault; an ordinary comment that begins alike changes nothing.
    for first in ("", "# outside the folder, a relay\n"):
        (folder / "h1.lnx").write_text(first + "interface if0 10.0.0.1/24 127.0.0.1:5200\n"
                                       "neighbor 10.0.0.2 at 127.0.0.1:5400 via if0\n")
        lines = ipnet("check", folder).stdout.splitlines()
        assert any("no node binds that endpoint" in line for line in lines), lines


NETS = sorted(p for p in (REPO / "nets").iterdir() if p.is_dir())


@pytest.mark.parametrize("net", NETS, ids=lambda p: p.name)
def test_every_shipped_network_passes(net):
    result = ipnet("check", net)
    assert result.returncode == 0, result.stdout
    assert "deliver" in result.stdout.splitlines()[-1]
