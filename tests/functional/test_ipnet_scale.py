"""A few hundred nodes of a generated tree run by `ipnet up --script`: a test packet crosses
the network's diameter with the TTL its path predicts, with static routes and with RIP."""

from conftest import scaled
from ipnet_helpers import free_port_range, ipnet, processes_in, up_script


def generated(tmp_path, shape, interfaces, *extra):
    (tmp_path / "net.topo").write_text(shape + "\n")
    out = tmp_path / "net"
    result = ipnet("gen", tmp_path / "net.topo", out, "--base-port",
                   free_port_range(interfaces), *extra)
    assert result.returncode == 0, result.stderr
    return out


def across(sender, receiver, dst, ttl, timeout, every):
    return (f"expect {receiver} Dst: {dst}, TTL:  {ttl}, Data:  across --timeout {timeout:g} "
            f"--every {every:g} {sender} send {dst} across\n")


# Fanout 4, depth 3: 85 routers, 2 hosts on each of the 64 leaves; 213 nodes, 424 interfaces.
# The first host of the first leaf (t22) and the last host of the last leaf (t85) are 8 links
# apart: host, leaf, two routers up, the root, two down, leaf, host.
TREE = "tree t 4 3 hosts 2"
FAR_HOST, FAR_ADDR = "t85-h2", "10.211.0.2"


def test_a_packet_crosses_a_tree_of_213_nodes_with_static_routes(tmp_path):
    out = generated(tmp_path, TREE, 424)
    result = up_script(out, "nodes\n" + across("t22-h1", FAR_HOST, FAR_ADDR, 32 - 8,
                                               scaled(30), 2), timeout=600)
    assert result.returncode == 0, result.stdout[-3000:]
    assert "ipnet: 213 nodes up" in result.stdout
    assert result.stdout.count("  running") == 213
    assert "ipnet: script passed: 1 expect(s) met, no node died" in result.stdout
    assert processes_in(out) == []


# Fanout 3, depth 3: 40 routers that speak RIP, 2 hosts on each of the 27 leaves; 94 nodes.
# t14-h1 (first leaf) and t40-h2 (last leaf) are 8 links apart.
RIP_TREE = "tree t 3 3 hosts 2"


def test_a_packet_crosses_a_tree_of_rip_routers_once_they_converge(tmp_path):
    out = generated(tmp_path, RIP_TREE, 186, "--routing", "rip", "--rip-timers", "2,12,8")
    # The leaves' links are the last 54: t40-h2's is link 92, 10.92.0.0/24.
    result = up_script(out, across("t14-h1", "t40-h2", "10.92.0.2", 32 - 8, scaled(90), 2),
                       timeout=600)
    assert result.returncode == 0, result.stdout[-3000:]
    assert "ipnet: script passed: 1 expect(s) met, no node died" in result.stdout
    assert processes_in(out) == []
