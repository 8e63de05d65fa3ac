"""tools/ipnet gen --tcp: the nodes' TCP defaults written into every file, which the nodes and
ipnet check read."""

import pytest

from ipnet_helpers import config_lines, gen, ipnet
from test_ipnet_gen import LAN_AND_CHAIN


@pytest.mark.parametrize("option, line", [("standard", "tcp standard"),
                                          ("standard:cubic", "tcp standard cubic"),
                                          ("classic:tahoe", "tcp classic tahoe")])
def test_every_file_gets_the_line_and_check_reads_it(tmp_path, option, line):
    out = gen(tmp_path, LAN_AND_CHAIN, extra=("--tcp", option))
    for node in ("h1", "h2", "h3", "r1", "r2"):
        assert config_lines(out, node)[-1] == line
    result = ipnet("check", out)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("option", ["modern", "classic:cubic", "standard:vegas", "standard:a:b"])
def test_a_bad_value_is_refused(tmp_path, option):
    topo = tmp_path / "net.topo"
    topo.write_text(LAN_AND_CHAIN)
    result = ipnet("gen", topo, tmp_path / "net", "--tcp", option)
    assert result.returncode == 2 and "--tcp" in result.stderr
    assert not (tmp_path / "net").exists()


# (topology, --tcp, what gen warns of, or None; what check warns of, or None)
TTL_WARNINGS = {
    "classic, 20 routers": ("line l 20\n", "classic", "l1 and l20 are 19 links apart: TCP "
                            "between nodes cannot cross that far (TCP's TTL 16 crosses at most "
                            "15 links, test packets' TTL 32 31)", "TCP between nodes cannot"),
    "standard, 20 routers": ("line l 20\n", "standard", None, None),
    "standard, a 9 by 9 grid": ("grid g 9 9\n", "standard:cubic", None, None),
    "standard, 40 routers": ("line l 40\n", "standard", "l1 and l40 are 39 links apart: test "
                             "packets cannot cross that far (test packets' TTL 32 crosses at "
                             "most 31 links, TCP's TTL 64 63)", None),
}


@pytest.mark.parametrize("topology, option, gen_warns, check_warns", TTL_WARNINGS.values(),
                         ids=TTL_WARNINGS.keys())
def test_the_ttl_warnings_follow_the_profile(tmp_path, topology, option, gen_warns,
                                             check_warns):
    topo = tmp_path / "net.topo"
    topo.write_text(topology)
    result = ipnet("gen", topo, tmp_path / "out", "--base-port", 20000, "--tcp", option)
    assert result.returncode == 0, result.stderr
    warned = [line for line in result.stderr.splitlines() if "warning" in line]
    assert warned == ([f"ipnet gen: warning: {gen_warns}"] if gen_warns else [])
    checked = ipnet("check", tmp_path / "out").stdout.splitlines()
    warned = [line for line in checked if line.startswith("ipnet check: warning: ")]
    assert len(warned) == (1 if check_warns else 0) and all(check_warns in w for w in warned)


def test_check_warns_of_a_long_path_with_a_classic_end(tmp_path):
    # Every node standard but the last router of a line of 20, which opens classic ones.
    out = gen(tmp_path, "line l 20\n", base_port=20000, extra=("--tcp", "standard"))
    last = out / "l20.lnx"
    last.write_text(last.read_text().replace("tcp standard\n", "tcp classic\n"))
    warned = [line for line in ipnet("check", out).stdout.splitlines() if "warning" in line]
    assert len(warned) == 1 and "l20" in warned[0] and "its TTL 16" in warned[0], warned
