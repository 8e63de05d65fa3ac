"""`ipnet gen --place`: nodes on machines, the endpoints of links within and between them, and
`ipnet check` reading the names and machines it writes."""

import subprocess
import time

import pytest

from conftest import BIN, free_port_range, scaled
from ipnet_helpers import CHAIN, IPNET, config_lines, gen, ipnet, processes_in


def placed(tmp_path, placement, topology=CHAIN, extra=()):
    topo, place = tmp_path / "net.topo", tmp_path / "net.place"
    topo.write_text(topology)
    place.write_text(placement)
    out = tmp_path / "net"
    return ipnet("gen", topo, out, "--place", place, *extra), out


def interfaces_and_neighbours(folder, node):
    return [line for line in config_lines(folder, node)
            if line.startswith(("interface", "neighbor", "# on machine"))]


def test_links_between_machines_use_the_machines_and_links_within_one_stay_on_loopback(tmp_path):
    # r* places both routers on one machine; r2's own line wins over the pattern.
    result, out = placed(tmp_path, "10.9.0.1 h1\nlab-2 r*   # a named machine\n"
                                   "10.9.0.3 h2 r2\n")
    assert result.returncode == 0, result.stderr
    assert interfaces_and_neighbours(out, "r1") == [
        "# on machine lab-2",
        "interface if0 10.0.0.2/24 0.0.0.0:5001",
        "interface if1 10.1.0.1/24 0.0.0.0:5002",
        "neighbor 10.0.0.1 at 10.9.0.1:5000 via if0",
        "neighbor 10.1.0.2 at 10.9.0.3:5003 via if1"]
    assert interfaces_and_neighbours(out, "h1") == [
        "# on machine 10.9.0.1",
        "interface if0 10.0.0.1/24 10.9.0.1:5000",
        "neighbor 10.0.0.2 at lab-2:5001 via if0"]
    # r2 and h2 share a machine: their link stays on loopback.
    assert interfaces_and_neighbours(out, "h2") == [
        "# on machine 10.9.0.3",
        "interface if0 10.2.0.2/24 127.0.0.1:5005",
        "neighbor 10.2.0.1 at 127.0.0.1:5004 via if0"]
    checked = ipnet("check", out)
    assert checked.returncode == 0, checked.stdout
    assert "all 18 node-to-address paths deliver" in checked.stdout


def test_a_machine_per_node_reaches_every_neighbour_by_its_name(tmp_path):
    topo = tmp_path / "net.topo"
    topo.write_text(CHAIN)
    out = tmp_path / "net"
    assert ipnet("gen", topo, out, "--place", "each", "--routing", "rip").returncode == 0
    assert interfaces_and_neighbours(out, "r2")[1:] == [
        "interface if0 10.1.0.2/24 0.0.0.0:5003",
        "interface if1 10.2.0.1/24 0.0.0.0:5004",
        "neighbor 10.1.0.1 at r1:5002 via if0",
        "neighbor 10.2.0.2 at h2:5005 via if1"]
    assert ipnet("check", out).returncode == 0


def test_check_finds_a_neighbour_sent_to_the_wrong_machine(tmp_path):
    result, out = placed(tmp_path, "10.9.0.1 h1\n10.9.0.2 r1 r2\n10.9.0.3 h2\n")
    assert result.returncode == 0
    path = out / "h1.lnx"
    path.write_text(path.read_text().replace("at 10.9.0.2:5001", "at 10.9.0.3:5001"))
    checked = ipnet("check", out)
    assert checked.returncode == 1
    assert "h1.lnx:4: h1 if0 neighbour 10.0.0.2 at 10.9.0.3:5001: no node binds that endpoint" \
        in checked.stdout


@pytest.mark.parametrize("placement,faults", [
    ("10.9.0.1 h1 r1\n10.9.0.300 r2 h2\n",
     ["net.place:2: '10.9.0.300' is neither an IPv4 address nor a host name"]),
    ("m1 h1 r1 r2 zz\nm2 h1 h2\nm3\n",
     ["net.place:1: no node 'zz' in", "net.place:2: node 'h1' is already placed on line 1",
      "net.place:3: machine 'm3' runs no node"]),
    ("m1 h1 r1\n", ["net.place: node 'r2' is on no machine",
                    "net.place: node 'h2' is on no machine"]),
])
def test_faults_are_all_reported_and_nothing_is_written(tmp_path, placement, faults):
    result, out = placed(tmp_path, placement)
    assert result.returncode == 2
    for fault in faults:
        assert fault in result.stderr
    assert not out.exists()


def test_names_kubernetes_cannot_tell_apart_are_refused(tmp_path):
    topo = tmp_path / "net.topo"
    topo.write_text("host h_1 H-1\nlink h_1 H-1\n")
    result = ipnet("gen", topo, tmp_path / "net", "--place", "each")
    assert result.returncode == 2
    assert "nodes 'h_1' and 'H-1' are both 'h-1' for Kubernetes" in result.stderr


def test_up_on_each_machine_starts_the_nodes_placed_there(tmp_path):
    # Two "machines" of one: 127.0.0.1 and 127.0.0.2 are both this machine's loopback, so a
    # packet crosses from the nodes of one `up --machine` to those of the other.
    result, out = placed(tmp_path, "127.0.0.1 h1 r1\n127.0.0.2 r2 h2\n",
                         extra=("--base-port", free_port_range(6)))
    assert result.returncode == 0, result.stderr
    script = tmp_path / "far.script"
    script.write_text(f"nodes\nexpect h2 Data:  across --timeout {scaled(30):g}\n")
    far = subprocess.Popen([IPNET, "up", out, "--machine", "127.0.0.2", "--node", BIN,
                            "--script", script], stdout=subprocess.PIPE, text=True)
    near = subprocess.Popen([IPNET, "up", out, "--machine", "127.0.0.1", "--node", BIN],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + scaled(40)
        while far.poll() is None and time.monotonic() < deadline:
            near.stdin.write("h1 send 10.2.0.2 across\n")
            near.stdin.flush()
            time.sleep(0.5)
        near_out, _ = near.communicate("nodes\nquit\n", timeout=scaled(30))
        far_out, _ = far.communicate(timeout=scaled(30))
    finally:
        for run in (near, far):
            run.kill()
            run.wait()
    assert far.returncode == 0, far_out
    assert f"ipnet: 2 nodes up in {out} on machine 127.0.0.2" in far_out
    assert "ipnet: script passed: 1 expect(s) met, no node died" in far_out
    listed = [line.split()[1] for line in near_out.splitlines() if "  pid " in line]
    assert sorted(listed) == ["h1", "r1"], near_out
    assert processes_in(out) == []


@pytest.mark.parametrize("topology_place,machine,message", [
    (None, "m3", "ipnet: no node of {out} is placed on m3 (machines: m1 m2)"),
    ("unplaced", "m1", "ipnet: {out} is not placed on machines (no '# on machine ...' lines; "
                       "see ipnet gen --place)"),
])
def test_up_on_a_machine_of_no_node_is_refused(tmp_path, topology_place, machine, message):
    result, out = placed(tmp_path, "m1 h1 r1\nm2 r2 h2\n")
    assert result.returncode == 0
    if topology_place == "unplaced":
        out = gen(tmp_path, CHAIN, name="unplaced")
    refused = ipnet("up", out, "--machine", machine, "--node", BIN, stdin="")
    assert refused.returncode == 2
    assert refused.stderr.splitlines() == [message.format(out=out)]
    assert not list(out.glob("*.log"))
