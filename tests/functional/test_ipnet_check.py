"""tools/ipnet check: each kind of fault, on hand-broken copies of a generated network."""

import pytest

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
        ["r4.lnx:8: unrecognised directive 'switch'"]),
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


@pytest.mark.parametrize("node,old,new,expected", FAULTS.values(), ids=FAULTS.keys())
def test_each_fault_is_reported(ring, node, old, new, expected):
    edit(ring, node, old, new)
    result = ipnet("check", ring)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    for line in expected:
        assert line in lines, result.stdout
    assert lines[-1].startswith("ipnet check: ") and "problem(s)" in lines[-1]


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
    assert sorted(lines) == ["r0 -> r32 10.31.0.2: TTL runs out at r32",
                             "r32 -> r0 10.0.0.1: TTL runs out at r0"]


def test_an_empty_folder_is_an_error(tmp_path):
    result = ipnet("check", tmp_path)
    assert result.returncode == 1 and "no *.lnx files" in result.stdout
