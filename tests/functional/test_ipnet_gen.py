"""tools/ipnet gen: addresses, ports, neighbours and routes of generated configurations."""

import pytest

from ipnet_helpers import REPO, config_lines, gen, ipnet, routes_of

# h1 and h2 share a LAN with r1; r1 - r2 is a point-to-point link; h3 hangs off r2.
LAN_AND_CHAIN = """\
# a comment line
router r1 r2
host h1 h2 h3   # trailing comment
link h1 h2 r1
link r1 r2
link r2 h3
"""


def test_addresses_ports_neighbours_and_routes(tmp_path):
    out = gen(tmp_path, LAN_AND_CHAIN, base_port=24000)
    p = {k: f"127.0.0.1:{24000 + k}" for k in range(7)}
    assert {f.name for f in out.iterdir()} == {f"{n}.lnx" for n in ("h1", "h2", "h3", "r1", "r2")}
    body = {node: [line for line in config_lines(out, node) if not line.startswith("#")]
            for node in ("h1", "r1", "r2", "h3")}
    assert body["h1"] == [
        f"interface if0 10.0.0.1/24 {p[0]}",
        f"neighbor 10.0.0.2 at {p[1]} via if0",
        f"neighbor 10.0.0.3 at {p[2]} via if0",
        "", "routing static",
        "route 0.0.0.0/0 via 10.0.0.3",
    ]
    assert body["r1"] == [
        f"interface if0 10.0.0.3/24 {p[2]}",
        f"interface if1 10.1.0.1/24 {p[3]}",
        f"neighbor 10.0.0.1 at {p[0]} via if0",
        f"neighbor 10.0.0.2 at {p[1]} via if0",
        f"neighbor 10.1.0.2 at {p[4]} via if1",
        "", "routing static",
        "route 10.2.0.0/24 via 10.1.0.2",
    ]
    assert body["r2"][:2] == [f"interface if0 10.1.0.2/24 {p[4]}",
                              f"interface if1 10.2.0.1/24 {p[5]}"]
    assert routes_of(out, "r2") == {"10.0.0.0/24": "10.1.0.1"}
    assert routes_of(out, "h3") == {"0.0.0.0/0": "10.2.0.1"}
    assert config_lines(out, "h1")[0].startswith("# h1 (host)")


# (topology, node, its expected routes)
ROUTE_CASES = {
    # Opposite side of a square: r4's link comes first, but r2's name wins the tie.
    "tie broken by name": ("router r1 r2 r3 r4\nlink r1 r4\nlink r1 r2\nlink r2 r3\n"
                           "link r3 r4\nhost h\nlink h r3\n",
                           "r1", {"10.2.0.0/24": "10.1.0.2", "10.3.0.0/24": "10.0.0.2",
                                  "10.4.0.0/24": "10.1.0.2"}),
    # r1 and r2 both touch the dual-homed host h; traffic between them still takes the
    # routers' own two-hop path through r3, never h.
    "hosts carry no transit": ("router r1 r2 r3\nhost h\nlink h r1\nlink h r2\n"
                               "link r1 r3\nlink r3 r2\nlink r2 r9\nrouter r9\n",
                               "r1", {"10.1.0.0/24": "10.2.0.2", "10.3.0.0/24": "10.2.0.2",
                                      "10.4.0.0/24": "10.2.0.2"}),
    # Two routers next to it: a route per link through the nearer router, the first name
    # when both are as near.
    "host between two routers": ("router r1 r2 r3\nhost h\nlink h r1\nlink h r2\n"
                                 "link r1 r3\nlink r2 r9\nrouter r9\nlink r3 r9\n",
                                 "h", {"10.2.0.0/24": "10.0.0.2", "10.3.0.0/24": "10.1.0.2",
                                       "10.4.0.0/24": "10.0.0.2"}),
    # A LAN with another host and one router: one default route.
    "host on a LAN with one router": ("host a b\nrouter r s\nlink a b r\nlink r s\nlink s c\n"
                                      "host c\n", "b", {"0.0.0.0/0": "10.0.0.3"}),
    # Nothing beyond its own link: no routes at all.
    "two hosts alone": ("host a b\nlink a b\n", "a", {}),
    # A longer way round is taken when it is the only one through routers.
    "shortest path by hop count": ("router a b c d e\nlink a b\nlink b c\nlink c d\n"
                                   "link a e\nlink e d\nhost h\nlink h d\n",
                                   "a", {"10.1.0.0/24": "10.0.0.2", "10.2.0.0/24": "10.0.0.2",
                                         "10.4.0.0/24": "10.3.0.2", "10.5.0.0/24": "10.3.0.2"}),
}


@pytest.mark.parametrize("topology,node,routes", ROUTE_CASES.values(), ids=ROUTE_CASES.keys())
def test_routes(tmp_path, topology, node, routes):
    out = gen(tmp_path, topology)
    assert routes_of(out, node) == routes
    checked = ipnet("check", out)
    assert checked.returncode == 0, checked.stdout


def test_same_input_same_bytes_and_stale_files_go(tmp_path):
    (tmp_path / "t.topo").write_text(LAN_AND_CHAIN)
    for folder in ("a", "b"):
        assert ipnet("gen", tmp_path / "t.topo", tmp_path / folder).returncode == 0
    a, b = sorted((tmp_path / "a").iterdir()), sorted((tmp_path / "b").iterdir())
    assert [f.name for f in a] == [f.name for f in b]
    assert all(x.read_bytes() == y.read_bytes() for x, y in zip(a, b))
    # A node dropped from the topology loses its generated file; other files stay.
    (tmp_path / "a" / "notes.lnx").write_text("interface if0 10.9.0.1/24 127.0.0.1:1\n")
    (tmp_path / "t.topo").write_text(LAN_AND_CHAIN.replace("h3", "").replace("link r2 \n", ""))
    assert ipnet("gen", tmp_path / "t.topo", tmp_path / "a").returncode == 0
    assert sorted(f.name for f in (tmp_path / "a").iterdir()) == \
        ["h1.lnx", "h2.lnx", "notes.lnx", "r1.lnx", "r2.lnx"]


def test_ring_example_is_what_gen_makes_of_its_topology(tmp_path):
    ring = REPO / "nets" / "ring"
    assert ipnet("gen", ring / "ring.topo", tmp_path, "--base-port", 5200).returncode == 0
    made = sorted(tmp_path.glob("*.lnx"))
    assert [f.name for f in made] == sorted(f.name for f in ring.glob("*.lnx"))
    assert all(f.read_bytes() == (ring / f.name).read_bytes() for f in made)


# (topology, the line and text every error message must name)
ERROR_CASES = {
    "unknown node in a link": ("host a b\nlink a b\nlink a c\n",
                               "3: link names undeclared node(s): c"),
    "node declared twice": ("host a b\nrouter a\nlink a b\n",
                            "2: node 'a' is already declared on line 1"),
    "link with one member": ("host a b\nlink a b\n\nlink a\n",
                             "4: a link joins at least two nodes"),
    "node without links": ("host a b c\nlink a b\n", "1: node 'c' has no link"),
    "unknown directive": ("host a b\nswitch s\nlink a b\n", "2: unknown directive 'switch'"),
    "node twice in a link": ("host a b\nlink a b a\n", "2: link names a node more than once: a"),
    "console word as a name": ("host all b\nlink all b\n", "1: node name 'all' is a console word"),
    "draw is a console word": ("host a\nrouter draw\nlink a draw\n",
                               "2: node name 'draw' is a console word"),
    "bad name": ("host a b/c\nlink a b/c\n", "1: bad node name 'b/c'"),
    "host-only link beyond a host": ("host a b\nrouter r\nlink a b\nlink b r\n",
                                     "3: link 10.0.0.0/24 (a b) cannot be reached from r"),
    "outside of no node": ("host a b\nlink a b\noutside c a daemon\n",
                           "3: outside names undeclared node 'c'"),
    "outside of nothing": ("host a b\nlink a b\noutside\n",
                           "3: 'outside' needs a node name (and what it is)"),
}


@pytest.mark.parametrize("topology,message", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_errors_name_file_and_line_and_write_nothing(tmp_path, topology, message):
    topo = tmp_path / "bad.topo"
    topo.write_text(topology)
    result = ipnet("gen", topo, tmp_path / "out")
    assert result.returncode == 2
    assert f"{topo}:{message}" in result.stderr
    assert not (tmp_path / "out").exists()


def test_a_byte_that_is_no_utf8_is_named_with_file_and_line_by_every_reader(tmp_path):
    topo, place = tmp_path / "bad.topo", tmp_path / "bad.place"
    topo.write_bytes(b"host a b\nlink a b\n# caf\xe9\n")
    place.write_bytes(b"m1 a\nm2 b \xff\n")
    good = tmp_path / "good.topo"
    good.write_text("host a b\nlink a b\n")
    topo_fault = f"{topo}:3: byte 0xe9 at column 6 is not UTF-8 text"
    for command, fault in [
            (("gen", topo, tmp_path / "out"), topo_fault),
            (("draw", topo, "-o", tmp_path / "x.svg"), topo_fault),
            (("kube", topo, tmp_path / "out", "--namespace", "n", "--image", "i"), topo_fault),
            (("gen", good, tmp_path / "out", "--place", place),
             f"{place}:2: byte 0xff at column 6 is not UTF-8 text")]:
        result = ipnet(*command)
        assert result.returncode == 2, result
        assert result.stderr.splitlines() == [fault], (command, result.stderr)
    assert not (tmp_path / "out").exists()


# (topology, the warning of gen, or None: nodes as far apart as TCP and test packets cross)
FAR_APART = {
    "line of 40": ("line l 40\n", "l1 and l40 are 39 links apart: TCP between nodes and test "
                   "packets cannot cross that far (TCP's TTL 16 crosses at most 15 links, test "
                   "packets' TTL 32 31)"),
    "line of 17": ("line l 17\n", "l1 and l17 are 16 links apart: TCP between nodes cannot "
                   "cross that far"),
    "line of 16": ("line l 16\n", None),
    "hosts count: 15 routers and a host at each end": ("line l 15 hosts 1\n",
                                                        "l1-h1 and l15-h1 are 16 links apart"),
    "14 routers and a host at each end": ("line l 14 hosts 1\n", None),
    "grid of 9 by 9": ("grid g 9 9\n", "g1_1 and g9_9 are 16 links apart"),
    "ring of 31": ("ring r 31\n", None),
    "tree of 213 nodes": ("tree t 4 3 hosts 2\n", None),
}


@pytest.mark.parametrize("topology,warning", FAR_APART.values(), ids=FAR_APART.keys())
def test_nodes_farther_apart_than_the_ttls_cross_are_named(tmp_path, topology, warning):
    topo = tmp_path / "net.topo"
    topo.write_text(topology)
    result = ipnet("gen", topo, tmp_path / "out", "--base-port", 20000)
    assert result.returncode == 0, result.stderr
    warned = [line for line in result.stderr.splitlines() if "warning" in line]
    if warning is None:
        assert warned == []
    else:
        assert len(warned) == 1 and warned[0].startswith(f"ipnet gen: warning: {warning}")


def test_a_node_outside_gets_no_file_and_its_neighbours_say_so(tmp_path):
    out = gen(tmp_path, "router bird r1\nhost h\nlink bird r1\nlink r1 h\n"
                        "outside bird BIRD through tunlink\n", base_port=24000)
    assert sorted(p.name for p in out.glob("*.lnx")) == ["h.lnx", "r1.lnx"]
    assert config_lines(out, "r1")[1] == "# outside 127.0.0.1:24000 bird: BIRD through tunlink"
    assert "neighbor 10.0.0.1 at 127.0.0.1:24000 via if0" in config_lines(out, "r1")
    checked = ipnet("check", out)
    assert checked.returncode == 0, checked.stdout
    assert checked.stdout.splitlines()[0] == (
        "ipnet check: r1.lnx:2: 127.0.0.1:24000 is outside the folder: bird: BIRD through "
        "tunlink")


def test_errors_are_all_reported_and_existing_files_kept(tmp_path):
    topo = tmp_path / "bad.topo"
    topo.write_text("host a b\nlink a x\nlink a\nhost a\n")
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.lnx").write_text("kept\n")
    result = ipnet("gen", topo, out)
    assert result.returncode == 2
    assert [line.split(":")[1] for line in result.stderr.splitlines()] == ["1", "2", "3", "4"]
    assert (out / "a.lnx").read_text() == "kept\n"


def test_ports_beyond_65535_are_refused(tmp_path):
    topo = tmp_path / "t.topo"
    topo.write_text("host a b\nlink a b\n")
    result = ipnet("gen", topo, tmp_path / "out", "--base-port", 65535)
    assert result.returncode == 2 and "beyond 65535" in result.stderr
    assert not (tmp_path / "out").exists()


# r1 and r2 are routers; h1 sits between them (two routers: it speaks RIP too), h2 has r2 only.
RIP_NET = "router r1 r2\nhost h1 h2\nlink r1 r2\nlink h1 r1\nlink h1 r2\nlink r2 h2\n"


def rip_body(folder, node):
    lines = config_lines(folder, node)
    return lines[lines.index(""):]


def test_rip_routers_announce_their_links_to_the_rip_speakers_beside_them(tmp_path):
    out = gen(tmp_path, RIP_NET, extra=("--routing", "rip", "--rip-timers", "5,30,20"))
    assert rip_body(out, "r2") == [
        "", "routing rip", "rip timers 5 30 20",
        "rip originate prefix 10.0.0.0/24", "rip originate prefix 10.2.0.0/24",
        "rip originate prefix 10.3.0.0/24",
        # h2 has one router: no RIP for it, its default route points at r2.
        "rip advertise-to 10.0.0.1", "rip advertise-to 10.2.0.1"]
    assert rip_body(out, "h1") == [
        "", "routing rip", "rip timers 5 30 20",
        "rip originate prefix 10.1.0.0/24", "rip originate prefix 10.2.0.0/24",
        "rip advertise-to 10.1.0.2", "rip advertise-to 10.2.0.2"]
    assert rip_body(out, "h2") == ["", "routing static", "route 0.0.0.0/0 via 10.3.0.1"]
    result = ipnet("check", out)
    assert result.returncode == 0, result.stdout
    assert "3 RIP speakers advertise to RIP speakers and back, all 24 node-to-address paths " \
           "deliver over the routes RIP converges to" in result.stdout
    # Without --rip-timers the nodes keep their own timers: no such line.
    out = gen(tmp_path, RIP_NET, name="default-timers", extra=("--routing", "rip"))
    assert "rip timers" not in (out / "r1.lnx").read_text()
    assert not any(line.startswith("route ") for line in config_lines(out, "r1"))


# The shipped networks gen writes: (folder, its topology, options), as each topology says.
EXAMPLES = {
    "ring-rip": ("ring-rip", ["--routing", "rip", "--rip-timers", "5,30,20", "--base-port",
                              5300]),
    # bird is outside: no file of its own, r1's names it.
    "rip-bird": ("rip-bird", ["--routing", "rip", "--rip-timers", "5,30,20", "--base-port",
                              5400]),
}


@pytest.mark.parametrize("name,options", EXAMPLES.values(), ids=EXAMPLES.keys())
def test_the_rip_examples_are_what_gen_makes_of_their_topologies(tmp_path, name, options):
    example = REPO / "nets" / name
    result = ipnet("gen", example / f"{name}.topo", tmp_path, *options)
    assert result.returncode == 0, result.stderr
    made = sorted(tmp_path.glob("*.lnx"))
    assert [f.name for f in made] == sorted(f.name for f in example.glob("*.lnx"))
    assert all(f.read_bytes() == (example / f.name).read_bytes() for f in made)


# (options, what the error says)
RIP_OPTION_ERRORS = {
    "timers without rip": (["--rip-timers", "5,30,20"], "--rip-timers needs --routing rip"),
    "two timers": (["--routing", "rip", "--rip-timers", "5,30"], "'5,30' is not three whole"),
    "zero": (["--routing", "rip", "--rip-timers", "0,30,20"], "'0,30,20' is not three whole"),
    "beyond a day": (["--routing", "rip", "--rip-timers", "5,86401,20"],
                     "'5,86401,20' is not three whole numbers of seconds from 1 to 86400"),
    "not numbers": (["--routing", "rip", "--rip-timers", "a,b,c"], "'a,b,c' is not three"),
    "timeout within an update": (["--routing", "rip", "--rip-timers", "30,30,20"],
                                 "the timeout must be longer than the update interval"),
    "unknown routing": (["--routing", "ospf"], "invalid choice: 'ospf'"),
}


@pytest.mark.parametrize("options,message", RIP_OPTION_ERRORS.values(),
                         ids=RIP_OPTION_ERRORS.keys())
def test_bad_rip_options_are_refused(tmp_path, options, message):
    topo = tmp_path / "t.topo"
    topo.write_text(RIP_NET)
    result = ipnet("gen", topo, tmp_path / "out", *options)
    assert result.returncode == 2 and message in result.stderr, result.stderr
    assert not (tmp_path / "out").exists()
