"""Conditions of links in a topology: parsed and refused by gen, realised by one relay in
`ipnet up`, changed from the console, reported by check and labelled by draw."""

import os
import re
import struct
import subprocess
from collections import Counter

import pytest

from ipnet_helpers import free_port_range, gen, ipnet, processes_in, up_script
from conftest import REPO, scaled
from pcap import read_pcapng

IMPAIRED = """\
host h1 h2
router r1
defaults delay=1ms
link h1 r1 rate=10mbit delay=20ms jitter=2ms loss=0.5% queue=50
link r1 h2
"""


def channels(folder):
    return [line.split() for line in (folder / "links.conditions").read_text().splitlines()
            if line.startswith("channel")]


def test_gen_records_conditions_and_routes_neighbours_through_the_relay(tmp_path):
    base = free_port_range(8)
    folder = gen(tmp_path, IMPAIRED, base_port=base)
    p = {k: f"127.0.0.1:{base + k}" for k in range(8)}
    slow = "rate=10mbit delay=20ms jitter=2ms loss=0.5% queue=50".split()
    assert channels(folder) == [
        ["channel", "h1", "r1", p[4], p[1], *slow],
        ["channel", "r1", "h1", p[5], p[0], *slow],
        ["channel", "r1", "h2", p[6], p[3], "delay=1ms"],  # the default alone
        ["channel", "h2", "r1", p[7], p[2], "delay=1ms"],
    ]
    h1 = (folder / "h1.lnx").read_text()
    assert f"neighbor 10.0.0.2 at {p[4]} via if0" in h1
    assert f"interface if0 10.0.0.1/24 {p[0]}" in h1


def test_a_link_of_three_has_a_channel_in_front_of_each_member(tmp_path):
    base = free_port_range(6)
    folder = gen(tmp_path, "host a b c\nlink a b c rate=1mbit\n", base_port=base)
    p = {k: f"127.0.0.1:{base + k}" for k in range(6)}
    words = ["rate=1mbit"]
    assert channels(folder) == [
        ["channel", "a,b", "c", p[3], p[2], *words],
        ["channel", "a,c", "b", p[4], p[1], *words],
        ["channel", "b,c", "a", p[5], p[0], *words],
    ]
    a = (folder / "a.lnx").read_text()
    assert f"neighbor 10.0.0.2 at {p[4]} via if0" in a and f"neighbor 10.0.0.3 at {p[3]} via if0" in a
    result = ipnet("check", folder)
    assert result.returncode == 0, result.stdout
    assert "ipnet check: link a b: rate=1mbit" in result.stdout


def test_without_conditions_there_is_no_relay(tmp_path):
    folder = gen(tmp_path, "host a b\nlink a b\n")
    assert not (folder / "links.conditions").exists()
    # Generating again without conditions removes the file of an earlier run.
    (tmp_path / "net.topo").write_text("host a b\nlink a b delay=5ms\n")
    assert ipnet("gen", tmp_path / "net.topo", folder).returncode == 0
    assert (folder / "links.conditions").exists()
    (tmp_path / "net.topo").write_text("host a b\nlink a b\n")
    assert ipnet("gen", tmp_path / "net.topo", folder).returncode == 0
    assert not (folder / "links.conditions").exists()
    result = up_script(folder, "a send 10.0.0.2 hi\nexpect b hi\n")
    assert result.returncode == 0, result.stdout
    assert "relay" not in result.stdout
    assert not (folder / "linkimpair.log").exists()


CONDITION_CASES = {
    "every kind": ("link a b rate=1.5mbit delay=0ms jitter=3ms loss=1% dup=2% reorder=0.1% "
                   "queue=7", "rate=1.5mbit delay=0ms jitter=3ms loss=1% dup=2% reorder=0.1% "
                   "queue=7"),
    "later word wins": ("link a b loss=1% loss=2%", "loss=2%"),
    "units": ("link a b rate=500kbit", "rate=500kbit"),
    "default overridden by key": ("defaults rate=1gbit delay=3ms\nlink a b delay=9ms",
                                  "rate=1gbit delay=9ms"),
}


@pytest.mark.parametrize("lines,words", CONDITION_CASES.values(), ids=CONDITION_CASES.keys())
def test_condition_words(tmp_path, lines, words):
    folder = gen(tmp_path, "host a b\n" + lines + "\n", base_port=free_port_range(4))
    assert [" ".join(c[5:]) for c in channels(folder)] == [words, words]


REFUSALS = {
    "no unit": ("link a b rate=10", "2: 'rate=10': rate wants a number with kbit"),
    "bits per second spelled otherwise": ("link a b rate=10mbps", "2: 'rate=10mbps'"),
    "loss without %": ("link a b loss=0.5", "2: 'loss=0.5': loss wants a percentage"),
    "loss above 100%": ("link a b loss=150%", "2: 'loss=150%'"),
    "fractional delay": ("link a b delay=1.5ms", "2: 'delay=1.5ms': delay wants whole"),
    "empty queue": ("link a b queue=0", "2: 'queue=0': queue wants a whole number"),
    "unknown key": ("link a b speed=1mbit", "2: 'speed=1mbit' is not a condition"),
    "defaults twice": ("defaults loss=1%\nlink a b\ndefaults delay=2ms",
                       "4: defaults are already set on line 2"),
    "bad default": ("defaults delay=x\nlink a b", "2: 'delay=x': delay wants"),
}


@pytest.mark.parametrize("lines,message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_name_file_and_line(tmp_path, lines, message):
    topo = tmp_path / "bad.topo"
    topo.write_text("host a b\n" + lines + "\n")
    result = ipnet("gen", topo, tmp_path / "out")
    assert result.returncode == 2
    assert f"{topo}:{message}" in result.stderr
    assert not (tmp_path / "out").exists()


def test_check_follows_the_relay_and_reports_conditions(tmp_path):
    folder = gen(tmp_path, IMPAIRED, base_port=free_port_range(8))
    result = ipnet("check", folder)
    assert result.returncode == 0, result.stdout
    assert ("ipnet check: link h1 r1: rate=10mbit delay=20ms jitter=2ms loss=0.5% queue=50"
            in result.stdout)
    assert "ipnet check: link h2 r1: delay=1ms" in result.stdout
    assert "all 8 node-to-address paths deliver" in result.stdout
    # A channel that sends to nobody's endpoint is a problem.
    text = (folder / "links.conditions").read_text()
    first = channels(folder)[0]
    (folder / "links.conditions").write_text(text.replace(f" {first[4]} ", " 127.0.0.1:1 ", 1))
    result = ipnet("check", folder)
    assert result.returncode == 1
    assert "channel h1->r1 sends to 127.0.0.1:1, which is not an endpoint of r1" in result.stdout


def test_draw_labels_impaired_links(tmp_path):
    folder = gen(tmp_path, IMPAIRED, base_port=free_port_range(8))
    for source in (folder, tmp_path / "net.topo"):
        out = tmp_path / "net.svg"
        assert ipnet("draw", source, "-o", out).returncode == 0
        svg = out.read_text()
        assert "rate=10mbit delay=20ms jitter=2ms loss=0.5% queue=50" in svg
        assert "delay=1ms" in svg


def counters(stdout, direction):
    """The last counters the console showed for a direction, {name: value}."""
    found = re.findall(rf"ipnet: counters {direction} \S+ (.*)", stdout)
    return {k: int(v) for k, v in (w.split("=") for w in found[-1].split())}


def test_up_carries_the_conditions_and_the_console_changes_them(tmp_path):
    # No random loss: every datagram but the one sent while loss is 100% must arrive.
    folder = gen(tmp_path, IMPAIRED.replace(" loss=0.5%", ""), base_port=free_port_range(8))
    t = f"--timeout {scaled(10):g}"
    script = (
        f"h1 send 10.1.0.2 first\nexpect h2 first {t}\n"
        # Every datagram lost from now on, in both directions of h1 - r1.
        "link h1 r1 loss=100%\n"
        "h1 send 10.1.0.2 lost\nexpect h1 Sent 24 bytes\n"
        "link h1 r1\n"
        # The link recovers.
        "link r1 h1 loss=0% rate=5mbit\n"
        f"h1 send 10.1.0.2 again\nexpect h2 again {t}\n"
        "h2 a 9000\nh1 c 10.1.0.2 9000\n"
        f"expect h2 New connection on socket 0 {t}\n"
        "h1 s 0 across-a-slow-link\n"
        f"expect h2 across-a-slow-link --every 0.5 h2 r 1 18 n {t}\n"
        "link h1 r1\n"
    )
    result = up_script(folder, script)
    out = result.stdout
    assert result.returncode == 0, out
    assert "ipnet: 4 relay channels of impaired links" in out
    assert ("ipnet: link h1->r1 " in out and "loss=100%" in out)
    assert re.search(r"ipnet: link r1->h1 \S+ rate=5mbit delay=20ms jitter=2ms queue=50", out)
    final = counters(out, "h1->r1")
    assert final["dropped"] == 1 and final["queue_dropped"] == 0
    assert final["forwarded"] == final["received"] - 1 >= 4
    assert processes_in(folder) == []  # the relay is stopped with the nodes
    assert "linkimpair: total h1->r1" in (folder / "linkimpair.log").read_text()


def test_a_seed_repeats_the_random_decisions(tmp_path):
    folder = gen(tmp_path, "host a b\nlink a b loss=50%\n", base_port=free_port_range(4))
    t = f"--timeout {scaled(10):g}"
    sends = "".join(f"a send 10.0.0.2 p{i}\nexpect a Sent\n" for i in range(40))
    # The link keeps the order: once `last` is through, every earlier packet was decided.
    script = sends + f"link a b loss=0%\na send 10.0.0.2 last\nexpect b last {t}\n"
    runs = []
    for _ in range(2):
        result = up_script(folder, script, extra=("--seed", "7"))
        assert result.returncode == 0, result.stdout
        assert "seed 7" in (folder / "linkimpair.log").read_text()
        runs.append([line for line in result.stdout.splitlines() if line.startswith("b| ")])
    assert runs[0] == runs[1] and 5 < len(runs[0]) < 36


def test_console_link_misuse(tmp_path):
    folder = gen(tmp_path, IMPAIRED, base_port=free_port_range(8))
    for line, why in (("link h1 h2", "no impaired link between h1 and h2"),
                      ("link h1 r1 loss=5", "link: 'loss=5': loss wants a percentage"),
                      ("link h1", "usage: link A B [CONDITION...]")):
        result = up_script(folder, line + "\n")
        assert result.returncode == 1
        assert f"ipnet: FAILED: {why}" in result.stdout, result.stdout


def resent_segments(records, src):
    """(data segments from `src`, those that repeat an earlier one's sequence and length)."""
    seen = Counter()
    for _, ip in records:
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 6 or ip[12:16] != bytes(map(int, src.split("."))):
            continue
        length = struct.unpack("!H", ip[2:4])[0] - ihl - (ip[ihl + 12] >> 4) * 4
        if length > 0:
            seen[(struct.unpack("!I", ip[ihl + 4:ihl + 8])[0], length)] += 1
    return sum(seen.values()), sum(n - 1 for n in seen.values())


def test_a_capture_over_two_impaired_links_shows_each_segment_once_at_each(tmp_path):
    """h1 - r1 - h2, both links impaired: the capture has one interface per link, each holding
    every segment once, and tcpgraph counts no retransmission that the sender did not make
    (the capture of old, every datagram of both links in one list, showed each segment twice)."""
    folder = gen(tmp_path, "host h1 h2\nrouter r1\nlink h1 r1 delay=1ms\nlink r1 h2 delay=2ms\n",
                 base_port=free_port_range(8))
    data = os.urandom(100_000)
    (folder / "in.bin").write_bytes(data)
    t = f"--timeout {scaled(60):g}"
    script = ("h2 rf out.bin 7000\nh1 sf in.bin 10.1.0.2 7000\n"
              f"expect h2 recvfile done:  read {len(data)} bytes total {t}\n")
    capture = tmp_path / "net.pcapng"
    result = up_script(folder, script, extra=("--capture", capture))
    assert result.returncode == 0, result.stdout
    assert (folder / "out.bin").read_bytes() == data
    points = read_pcapng(capture)
    assert sorted(points) == ["h1-r1", "r1-h2"], points
    sent, resent = resent_segments(points["h1-r1"], "10.0.0.1")
    assert resent_segments(points["r1-h2"], "10.0.0.1")[0] == sent  # none is lost on the way
    graph = subprocess.run([str(REPO / "tools" / "tcpgraph"), capture, "-o", tmp_path / "g.png"],
                           capture_output=True, text=True, timeout=scaled(60))
    assert graph.returncode == 0, graph.stderr
    assert "graphing h1-r1, the nearest to its sender" in graph.stderr
    assert re.search(rf"100000 bytes in \S+ s, {sent} data segments, {resent} retransmission",
                     graph.stdout), (graph.stdout, sent, resent)
