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
