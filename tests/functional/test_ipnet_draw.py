"""tools/ipnet draw and the console's `draw FILE`: the network as an SVG or PNG picture."""

import os
import re
import xml.etree.ElementTree as ET

from conftest import free_udp_ports, scaled
from ipnet_helpers import CHAIN, RING, gen, ipnet, processes_in, up_script
from pcap import png_size

SVG = "{http://www.w3.org/2000/svg}"
# The ring plus a link of three members (h3, r2, r4: drawn as a hub), 10.6.0.0/24.
WITH_HUB = RING + "host h3\nlink h3 r2 r4\n"


def groups(svg_path):
    """{title: <g> element} of the nodes and edges of a graphviz SVG."""
    root = ET.parse(svg_path).getroot()
    return {g.find(f"{SVG}title").text: g for g in root.iter(f"{SVG}g")
            if g.get("class") in ("node", "edge")}


def texts(element):
    return [t.text for t in element.iter(f"{SVG}text")]


def dashed(element):
    return any(p.get("stroke-dasharray") for p in element.iter(f"{SVG}path"))


def expected_ends(folder):
    """{(node, interface, address, subnet)} from the generated configurations."""
    ends = set()
    for path in sorted(folder.glob("*.lnx")):
        for words in map(str.split, path.read_text().splitlines()):
            if words[:1] == ["interface"]:
                addr, length = words[2].split("/")
                subnet = ".".join(addr.split(".")[:2]) + ".0.0/" + length
                ends.add((path.stem, words[1], addr, subnet))
    return ends


def test_every_node_subnet_interface_and_address_is_drawn(tmp_path):
    folder = gen(tmp_path, WITH_HUB)
    with (folder / "h2.lnx").open("a") as h2:  # and h2 alone on a link (as with tunlink)
        h2.write(f"interface if1 10.9.0.1/24 127.0.0.1:{free_udp_ports(1)[0]}\n")
    svg = tmp_path / "net.svg"
    result = ipnet("draw", folder, "-o", svg)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"ipnet draw: 3 hosts, 4 routers, 8 links in {svg}\n"
    g = groups(svg)
    everything = [t for element in g.values() for t in texts(element)]
    ends = expected_ends(folder)
    for node, ifname, addr, subnet in ends:
        assert node in g and subnet in everything and ifname in everything
        assert addr in everything, addr
    # Routers are ellipses, hosts boxes; no node is drawn twice.
    for node in {e[0] for e in ends}:
        assert (g[node].find(f"{SVG}ellipse") is not None) == node.startswith("r"), node
    # The three-member link and the one-member link are hubs with a line to each member; a
    # two-member link is one line.
    for subnet, members in (("10.6.0.0/24", {"h3", "r2", "r4"}), ("10.9.0.0/24", {"h2"})):
        assert texts(g[f"link {subnet}"]) == [subnet]
        assert {t for t in g if t.endswith(f"--link {subnet}")} == \
               {f"{n}--link {subnet}" for n in members}
    assert {"h1--r1", "r1--r2"} <= set(g)
    assert not any(dashed(e) for e in g.values())


def test_the_same_network_gives_the_same_bytes_from_its_folder_or_its_topology(tmp_path):
    folder = gen(tmp_path, WITH_HUB)
    drawn = []
    for n, source in enumerate([folder, tmp_path / "net.topo", folder]):
        out = tmp_path / f"{n}.svg"
        assert ipnet("draw", source, "-o", out).returncode == 0
        drawn.append(out.read_bytes())
    assert drawn[0] == drawn[1] == drawn[2]
    pngs = []
    for n in range(2):
        out = tmp_path / f"{n}.png"
        assert ipnet("draw", tmp_path / "net.topo", "-o", out).returncode == 0
        pngs.append(out)
    assert pngs[0].read_bytes() == pngs[1].read_bytes()


def test_png_output_is_an_image_of_the_drawing_size(tmp_path):
    import matplotlib.image
    folder = gen(tmp_path, RING)
    png = tmp_path / "ring.png"
    assert ipnet("draw", folder, "-o", png).returncode == 0
    width, height = png_size(png)
    assert 300 < width < 3000 and 150 < height < 2000
    assert matplotlib.image.imread(png).shape[:2] == (height, width)


def test_draw_refuses_what_it_cannot_draw(tmp_path):
    folder = gen(tmp_path, CHAIN)
    bad_topo = tmp_path / "bad.topo"
    bad_topo.write_text("host a\nrouter b\nlink a c\n")
    empty = tmp_path / "empty"
    empty.mkdir()
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "x.lnx").write_text("interface if0 10.0.0.300/24 127.0.0.1:5000\n")
    no_dot = dict(os.environ, PATH="/nonexistent")
    cases = [  # (source, output, environment, status, standard error)
        (folder, tmp_path / "net.pdf", None, 2,
         f"ipnet draw: -o wants FILE.svg or FILE.png, not '{tmp_path / 'net.pdf'}'\n"),
        (bad_topo, tmp_path / "x.svg", None, 2,
         f"{bad_topo}:2: node 'b' has no link\n{bad_topo}:3: link names undeclared node(s): c\n"),
        (empty, tmp_path / "x.svg", None, 2, f"{empty}: no *.lnx files\n"),
        (broken, tmp_path / "x.svg", None, 2, None),
        (tmp_path / "missing.topo", tmp_path / "x.svg", None, 2,
         f"{tmp_path / 'missing.topo'}: cannot read: No such file or directory\n"),
        (folder, tmp_path / "x.svg", no_dot, 1,
         "ipnet draw: graphviz's dot is not installed (apt-get install graphviz)\n"),
        (folder, tmp_path / "no-such-dir" / "x.svg", None, 1,
         f"ipnet draw: cannot write {tmp_path / 'no-such-dir' / 'x.svg'}: "
         "No such file or directory\n"),
    ]
    for source, out, env, status, err in cases:
        result = ipnet("draw", source, "-o", out, env=env)
        assert result.returncode == status, (source, result)
        refused = "x.lnx: Parse error on line 1:  "
        assert result.stderr == err if err else result.stderr.startswith(refused), result
        assert not out.exists()
    assert list(tmp_path.glob(".*")) == []  # no temporary file is left behind


def test_console_draw_shows_down_interfaces_dashed_a_stopped_node_and_the_routes(tmp_path):
    folder = gen(tmp_path, CHAIN)  # h1 - r1 - r2 - h2 on 10.0, 10.1 and 10.2.0.0/24
    first, second = tmp_path / "before.svg", tmp_path / "after.svg"
    script = (f"draw {first}\n"
              "r1 down if1\nh2 exit\nexpect h2 Exiting...\n"
              f"draw {second}\n"
              # The console's own listings are not shown, and leave expect's place alone.
              f"r1 li\nexpect r1 if1  10.1.0.1/24 down --timeout {scaled(10):g}\n")
    result = up_script(folder, script)
    assert result.returncode == 0, result.stdout
    assert f"ipnet: drew 2 hosts, 2 routers, 3 links in {first}" in result.stdout
    assert (f"ipnet: drew 2 hosts, 2 routers, 3 links; down: r1 if1, h2 if0 in "
            f"{second}") in result.stdout
    assert result.stdout.count("r1| Name  Addr/Prefix State") == 1
    assert "Prefix   Next hop" not in result.stdout

    before, after = groups(first), groups(second)
    assert not any(dashed(e) for e in before.values())
    assert {t for t, e in after.items() if dashed(e)} == \
           {"r1--r2", "r2--h2", "h2"}
    assert "(down)" in texts(after["r1--r2"]) and "(stopped)" in texts(after["h2"])
    # Each router lists the routes of its table that are not local, with the neighbour named;
    # one whose next hop is on an interface that is down is marked.
    assert texts(before["r1"]) == ["r1", "routes in use", "S", "10.2.0.0/24",
                                   "\u2192 r2 10.1.0.2", "0"]
    assert texts(after["r1"]) == ["r1", "routes in use", "S", "10.2.0.0/24",
                                  "\u2192 r2 10.1.0.2", "0 (down)"]
    assert texts(after["r2"]) == ["r2", "routes in use", "S", "10.0.0.0/24",
                                  "\u2192 r1 10.1.0.1", "0"]
    assert texts(after["h1"]) == ["h1"]  # hosts show no routes
    assert processes_in(folder) == []


FAKE_NODE = """#!/usr/bin/python3
# Stands in for a node: binds its endpoints, answers lr with learned routes between other
# output, li with its interfaces, and nothing else.
import socket, sys
conf = [l.split() for l in open(sys.argv[2]) if l.startswith("interface")]
socks = []
for words in conf:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", int(words[3].rsplit(":", 1)[1])))
    socks.append(s)
for line in sys.stdin:
    if line.strip() == "lr":
        print("T       Prefix   Next hop Cost")
        print("Received test packet: Src: 10.0.0.1, Dst: 10.0.0.2, TTL:  31, Data:  noise")
        print("R  10.9.0.0/24   10.1.0.2    3")
        print("> L  10.1.0.0/24  LOCAL:if1    0")
        print("R  10.2.0.0/24   10.1.0.2    1")
        print("S    0.0.0.0/0   10.0.0.1    0")
    elif line.strip() == "li":
        print("Name  Addr/Prefix State")
        for n, words in enumerate(conf):
            print(f"{words[1]:>4} {words[2]:>12} {'down' if n else 'up':>4}")
    sys.stdout.flush()
"""


def test_learned_routes_are_read_from_lr_whatever_surrounds_them(tmp_path):
    folder = gen(tmp_path, CHAIN)
    fake = tmp_path / "fake-node"
    fake.write_text(FAKE_NODE)
    fake.chmod(0o755)
    svg = tmp_path / "net.svg"
    path = tmp_path / "s"
    path.write_text(f"draw {svg}\n")
    result = ipnet("up", folder, "--script", path, "--node", fake)
    assert result.returncode == 0, result.stdout
    assert "h1| Received test packet:" in result.stdout  # not part of the answer: shown
    r1 = groups(svg)["r1"]
    assert texts(r1) == ["r1", "routes in use",
                         "S", "0.0.0.0/0", "\u2192 h1 10.0.0.1", "0",
                         "R", "10.2.0.0/24", "\u2192 r2 10.1.0.2", "1 (down)",
                         "R", "10.9.0.0/24", "\u2192 r2 10.1.0.2", "3 (down)"]
    # Every node said its second interface is down.
    assert re.search(r"down: r1 if1, r2 if1\b", result.stdout), result.stdout
