"""Endpoints written with host names, and interfaces bound to every local address."""

import subprocess
import sys

from conftest import BIN, REPO, free_udp_ports
from iphelpers import wait_ready

sys.path.insert(0, str(REPO / "tools"))
from ipnet_lib import procinfo  # noqa: E402


def write(path, text):
    path.write_text(text)
    return path


def test_names_resolve_once_and_an_any_address_interface_takes_loopback_peers(tmp_path, launch):
    p1, p2 = free_udp_ports(2)
    h1 = launch(write(tmp_path / "h1.lnx", (
        f"interface if0 10.0.0.1/24 localhost:{p1}\n"
        f"neighbor 10.0.0.2 at localhost:{p2} via if0\n")), log_level="info")
    h2 = launch(write(tmp_path / "h2.lnx", (
        f"interface if0 10.0.0.2/24 0.0.0.0:{p2}\n"
        f"neighbor 10.0.0.1 at 127.0.0.1:{p1} via if0\n")), log_level="info")
    wait_ready(h1, h2)
    h1.cmd("send 10.0.0.2 hello")
    h2.expect("Received test packet: Src: 10.0.0.1, Dst: 10.0.0.2, TTL:  31, Data:  hello")
    h2.cmd("send 10.0.0.1 back")
    h1.expect("Received test packet: Src: 10.0.0.2, Dst: 10.0.0.1, TTL:  31, Data:  back")
    resolved = [line for line in h1.stderr().splitlines() if "Resolved host name" in line]
    assert len(resolved) == 1, h1.stderr()
    assert "host=localhost addr=127.0.0.1 line=1" in resolved[0]
    assert "Resolved host name" not in h2.stderr()
    assert ("127.0.0.1", p1) in procinfo.bound_udp(h1.proc.pid)
    assert ("0.0.0.0", p2) in procinfo.bound_udp(h2.proc.pid)


def test_a_name_that_never_resolves_stops_the_start_naming_its_line(tmp_path):
    p1, p2 = free_udp_ports(2)
    path = write(tmp_path / "h1.lnx", (
        "# the peer's name is unknown everywhere\n"
        f"interface if0 10.0.0.1/24 127.0.0.1:{p1}\n"
        f"neighbor 10.0.0.2 at nowhere.invalid:{p2} via if0\n"))
    # In a network namespace of its own, the lookup cannot leave the machine.
    done = subprocess.run(["unshare", "-n", BIN, "-config", path], capture_output=True,
                          text=True, timeout=60, env={"IPNODE_RESOLVE_SECONDS": "1"})
    assert done.returncode == 2
    assert done.stderr.startswith("Line 3: host name nowhere.invalid did not resolve to an IPv4 "
                                  "address within 1 s ("), done.stderr
    assert done.stdout == ""
