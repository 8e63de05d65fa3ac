"""Shape directives of ipnet topologies, addresses past 256 links, and check on big networks."""

import sys
from collections import defaultdict

import pytest

from ipnet_helpers import REPO, ipnet, routes_of

sys.path.insert(0, str(REPO / "tools"))
from ipnet_lib import plan, routing, topology  # noqa: E402


def parse(text):
    return topology.parse("net.topo", text)


def degrees(topo):
    count = defaultdict(int)
    for link in topo.links:
        for node in link.members:
            count[node] += 1
    return count


def connected(topo):
    adjacent = defaultdict(set)
    for link in topo.links:
        for node in link.members:
            adjacent[node].update(link.members)
    start = next(iter(topo.roles))
    seen, todo = {start}, [start]
    while todo:
        for other in adjacent[todo.pop()] - seen:
            seen.add(other)
            todo.append(other)
    return len(seen) == len(topo.roles)


# (line, routers, hosts, links, {node: degree})
SHAPES = [
    ("line l 5", 5, 0, 4, {"l1": 1, "l3": 2, "l5": 1}),
    ("ring r 6", 6, 0, 6, {"r1": 2, "r6": 2}),
    ("grid g 3 4", 12, 0, 17, {"g1_1": 2, "g2_2": 4, "g3_4": 2, "g1_2": 3}),
    ("tree t 2 3", 15, 0, 14, {"t1": 2, "t2": 3, "t15": 1}),
    ("tree t 4 4 hosts 3", 341, 768, 340 + 768, {"t1": 4, "t86": 4, "t341": 4,
                                                 "t341-h3": 1}),
    ("fattree f 4", 20, 0, 32, {"fc1": 4, "fa1_1": 4, "fe1_1": 2}),
    ("fattree f 4 hosts 2", 20, 16, 48, {"fe4_2": 4, "fe4_2-h2": 1}),
    ("fattree f 4 hosts 2 shared", 20, 16, 40, {"fe4_2": 3, "fe4_2-h2": 1}),
    ("random n 50 3 1", 50, 0, 75, {}),
    ("random n 50 2.5 9 hosts 1", 50, 50, 62 + 50, {"n1-h1": 1}),
    ("line l 3 hosts 4 shared", 3, 12, 2 + 3, {"l2": 3}),
]


@pytest.mark.parametrize("line, routers, hosts, links, degree", SHAPES)
def test_shape_counts_degrees_and_connectedness(line, routers, hosts, links, degree):
    topo = parse(line + "\n")
    roles = list(topo.roles.values())
    assert (roles.count("router"), roles.count("host"), len(topo.links)) == (routers, hosts, links)
    got = degrees(topo)
    assert {node: got[node] for node in degree} == degree
    assert connected(topo)
    if line.startswith("random"):
        assert min(got[n] for n, role in topo.roles.items() if role == "router") >= 1


def test_random_graph_is_the_same_for_the_same_seed(tmp_path):
    def links_of(seed):
        return [link.members for link in parse(f"random n 200 4 {seed}\n").links]

    assert links_of(5) == links_of(5)
    assert links_of(5) != links_of(6)


def test_shapes_mix_with_router_host_and_link_lines():
    topo = parse("ring r 4\ntree t 2 1\nrouter x\nhost h\nlink x h\nlink x r1 t1\n")
    assert len(topo.roles) == 4 + 3 + 2
    assert [link.members for link in topo.links][-2:] == [["x", "h"], ["x", "r1", "t1"]]
    assert [link.line for link in topo.links][:4] == [1, 1, 1, 1]


@pytest.mark.parametrize("text, fault", [
    ("ring r 2\n", "net.topo:1: ring: N must be a whole number of at least 3, not '2'"),
    ("grid g 3\n", "net.topo:1: grid: expected R C after the group name"),
    ("fattree f 3\n", "net.topo:1: fattree: K must be even, not 3"),
    ("tree t 0 2\n", "net.topo:1: tree: F must be a whole number of at least 1, not '0'"),
    ("random n 10 12 1\n", "net.topo:1: random: DEGREE must be a number above 0 and at most "
                           "N-1 (9), not '12'"),
    ("line l 3 hosts\n", "net.topo:1: line: expected 'hosts H' or 'hosts H shared' at the end"),
    ("line l 3 hosts 2 apart\n",
     "net.topo:1: line: expected 'hosts H' or 'hosts H shared' at the end"),
    ("line 9x 3\n", "net.topo:1: bad group name '9x' (letters, digits, '_' and '-', starting "
                    "with a letter)"),
    ("router r2\nlink r2 r1\nline r 3\n", "net.topo:3: node 'r2' is already declared on line 1"),
    ("tree t 1000 3\n", "net.topo:1: tree: the shape makes 1001001 routers, more than 100000"),
    ("lines l 3\n", "net.topo:1: unknown directive 'lines' (host, router, link, defaults, "
                    "outside, line, ring, grid, tree, fattree, random)"),
])
def test_faulty_shape_lines_are_refused_with_file_and_line(text, fault):
    with pytest.raises(topology.TopologyError) as err:
        parse(text)
    assert fault in err.value.messages


def test_addresses_go_on_past_256_links():
    topo = parse("line l 400\n")
    net = plan.Plan(topo, 20000)
    assert [i.cidr for i in net.by_link[255]] == ["10.255.0.1/24", "10.255.0.2/24"]
    assert [i.cidr for i in net.by_link[256]] == ["10.0.1.1/24", "10.0.1.2/24"]
    assert [i.cidr for i in net.by_link[398]] == ["10.142.1.1/24", "10.142.1.2/24"]
    assert plan.subnet(65535) == "10.255.255.0/24"
    with pytest.raises(topology.TopologyError) as err:
        parse("line l 65538\n")
    assert err.value.messages == [
        "net.topo:1: at most 65536 links (subnets 10.0.0.0/24 to 10.255.255.0/24)"]


def test_a_network_short_of_ports_is_refused_before_anything_is_written(tmp_path):
    (tmp_path / "net.topo").write_text("line l 40\n")
    result = ipnet("gen", tmp_path / "net.topo", tmp_path / "out", "--base-port", "65500")
    assert result.returncode == 2
    assert result.stderr == ("net.topo: 78 interfaces need ports 65500 to 65577, beyond 65535 "
                             "(use a lower --base-port, or fewer nodes and links)\n").replace(
        "net.topo", str(tmp_path / "net.topo"))
    assert not (tmp_path / "out").exists()


def _generated(tmp_path, text):
    (tmp_path / "net.topo").write_text(text)
    out = tmp_path / "net"
    result = ipnet("gen", tmp_path / "net.topo", out, "--base-port", "20000")
    assert result.returncode == 0, result.stderr
    return out


def _check(out):
    result = ipnet("check", out, timeout=120)
    return result.returncode, result.stdout.splitlines()


def test_check_finds_exactly_a_missing_route(tmp_path):
    out = _generated(tmp_path, "tree t 3 3 hosts 1\n")  # 40 routers, 27 hosts
    path = out / "t2.lnx"
    lines = path.read_text().splitlines()
    gone = next(line for line in lines if line.startswith("route 10.30.0.0/24 "))
    path.write_text("\n".join(line for line in lines if line != gone) + "\n")
    status, report = _check(out)
    assert status == 1
    # Every path from t2 and from the hosts and routers that reach 10.30.0.0/24 through t2.
    failures = report[:-1]
    assert failures and all("10.30.0." in line for line in failures)
    assert all(line.endswith("t2 has no route to " + line.split()[3].rstrip(":")) for line in failures)
    assert report[-1] == f"ipnet check: {len(failures)} problem(s) in {out}"


def test_check_finds_exactly_a_neighbour_not_declared_back(tmp_path):
    out = _generated(tmp_path, "fattree f 4 hosts 1\n")
    path = out / "fe1_1-h1.lnx"
    lines = path.read_text().splitlines()
    path.write_text("\n".join(line for line in lines if not line.startswith("neighbor")) + "\n")
    status, report = _check(out)
    assert status == 1
    neighbour = [line for line in report if "does not declare" in line]
    assert len(neighbour) == 1 and neighbour[0].startswith("fe1_1.lnx:")
    assert "fe1_1-h1 if0 does not declare" in neighbour[0]
    paths = [line for line in report[:-1] if line not in neighbour]
    assert paths and all(line.startswith("fe1_1-h1 -> ") for line in paths)


def test_check_of_a_clean_generated_network(tmp_path):
    out = _generated(tmp_path, "random n 60 3 4 hosts 1\ngrid g 4 4\nlink n1 g1_1\n")
    status, report = _check(out)
    assert status == 0, report
    assert report == [f"ipnet check: {out}: 136 nodes, {2 * (90 + 60 + 24 + 1)} interfaces, "
                      f"neighbours agree, endpoints and addresses unique, all "
                      f"{135 * (2 * 175)} node-to-address paths deliver"]


def test_default_routes_list_what_lies_below_and_check_finds_a_lost_route(tmp_path):
    # Fanout 2, depth 3, a host on each leaf; the centre is the root t1. t2's subtree holds
    # t4 (links 6, 7 and its leaves' hosts 14, 15) and t5 (8, 9; hosts 16, 17).
    (tmp_path / "net.topo").write_text("tree t 2 3 hosts 1\n")
    out = tmp_path / "net"
    result = ipnet("gen", tmp_path / "net.topo", out, "--base-port", "20000",
                   "--default-routes")
    assert result.returncode == 0, result.stderr
    below = {f"10.{k}.0.0/24": "10.2.0.2" for k in (6, 7, 14, 15)}
    below.update({f"10.{k}.0.0/24": "10.3.0.2" for k in (8, 9, 16, 17)})
    assert routes_of(out, "t2") == {"0.0.0.0/0": "10.0.0.1", **below}
    assert routes_of(out, "t1") == {f"10.{k}.0.0/24": "10.0.0.2" if k in (2, 3, 6, 7, 8, 9, 14,
                                                                           15, 16, 17)
                                    else "10.1.0.2" for k in range(2, 22)}
    assert _check(out)[0] == 0
    path = out / "t2.lnx"
    path.write_text(path.read_text().replace("route 10.16.0.0/24 via 10.3.0.2\n", ""))
    status, report = _check(out)
    # Whatever goes through t2 to t10's host link now takes t2's default route up to t1, which
    # sends it back: everyone but t5's subtree, to both addresses of the link.
    outside = {"t5", "t10", "t11", "t10-h1", "t11-h1"}
    sources = [n for n in [f"t{i}" for i in range(1, 16)] + [f"t{i}-h1" for i in range(8, 16)]
               if n not in outside]
    assert status == 1
    assert sorted(line.split(":")[0] for line in report[:-1]) == sorted(
        f"{src} -> {dst}" for src in sources for dst in ("t10 10.16.0.1", "t10-h1 10.16.0.2"))
    assert all(": loop " in line for line in report[:-1])


def _routes_link_by_link(net):
    """The routing rule followed literally: for each link, the hops of every router to it, and
    every node off it takes its neighbour nearest to the link, the first name of equals."""
    topo = net.topology
    found = defaultdict(list)
    for link in topo.links:
        dist = {m: 0 for m in link.members if topo.is_router(m)}
        frontier = list(dist)
        while frontier:
            reached = []
            for u in frontier:
                for v in net.neighbours(u):
                    if topo.is_router(v) and v not in dist:
                        dist[v] = dist[u] + 1
                        reached.append(v)
            frontier = reached
        for node in topo.roles:
            if node not in link.members:
                hop = min((dist[u], u) for u in net.neighbours(node) if u in dist)[1]
                found[node].append((plan.subnet(link.index),
                                    net.interface(hop, net.neighbours(node)[hop]).addr))
    return found


@pytest.mark.parametrize("text", [
    "random n 60 3 5 hosts 2 shared\nhost d\nlink d n3\nlink d n40 n41\n",
    "grid g 5 6 hosts 1\nring r 7\nlink g1_1 r1\nlink g5_6 r4 r5\n",
    "fattree f 4 hosts 2\n",
])
def test_each_nodes_search_finds_the_routes_of_the_rule(text):
    net = plan.Plan(parse(text), 20000)
    routes = routing.compute(net)
    expected = _routes_link_by_link(net)
    for node in net.topology.roles:
        mine = routes[node]
        if len(mine) == 1 and mine[0][0] == routing.DEFAULT:
            continue  # a host behind one router
        assert mine == expected[node], node
