"""The Linux kernel as a neighbour of two nodes, inside a private network namespace:

    kernel 10.5.0.2 --[tunlink]--(linkimpair)-- 10.5.0.1 r1 10.6.0.1 ---- 10.6.0.2 h2

The kernel routes 10.6.0.0/24 through the TUN device. linkimpair sits on the kernel's link
only when asked for. Used by the functional tests (fixtures below) and by bench/run.py.
"""

import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import BIN, Stream, build_net, free_udp_ports, scaled, udp_endpoint
from iphelpers import wait_ready
from test_linkimpair import Relay

TUNLINK = str(Path(os.environ.get("IPNODE_BUILD_DIR") or Path(BIN).parent) / "tunlink")
DEV = "ipk0"
KERNEL = "10.5.0.2"

NET = {
    "r1": {"ifs": [("if0", "10.5.0.1/24", "kernel"), ("if1", "10.6.0.1/24", "b")]},
    "h2": {"ifs": [("if0", "10.6.0.2/24", "b")], "routes": [("0.0.0.0/0", "10.6.0.1")]},
}


class Tunlink:
    def __init__(self, netns, *args):
        self.proc = netns.popen([TUNLINK, *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.err = Stream(self.proc.stderr)
        if not self.err.wait_for(lambda d: b" is up with " in d, 10):
            self.stop()
            raise AssertionError("tunlink did not start:\n" + self.err.text())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        rc = self.proc.wait(timeout=scaled(5))
        self.err.thread.join(timeout=2)
        return rc

    def counters(self):
        return {m.group(1): {k: int(v) for k, v in (kv.split("=") for kv in m.group(2).split())}
                for m in re.finditer(r"tunlink: total (\S+) (.*)", self.err.text())}


def start_kernel_net(netns, directory, start_node, relay_options=None, pcap=None,
                     log_level="info", tcp=None):
    """Writes the configurations into `directory`, starts r1 and h2 with
    start_node(config, name=, wrap=, log_level=), then tunlink (capturing to `pcap` if given)
    and, with relay_options, linkimpair between tunlink and r1; `tcp` is the nodes' `tcp`
    directive, if any. Returns (nodes, tunlink, relay)."""
    paths = build_net(directory, {name: dict(node, tcp=tcp) for name, node in NET.items()})
    _, r1_port = udp_endpoint(paths["r1"], "if0")
    tunlink_port, relay_a, relay_b = free_udp_ports(3)
    relay = None
    to_kernel, tunlink_peer = tunlink_port, r1_port
    if relay_options is not None:
        relay = Relay(relay_a, tunlink_port, relay_b, r1_port, *relay_options, wrap=netns.argv)
        to_kernel, tunlink_peer = relay_b, relay_a
    with open(paths["r1"], "a") as f:
        f.write(f"neighbor {KERNEL} at 127.0.0.1:{to_kernel} via if0\n")
    nodes = {name: start_node(path, name=name, wrap=netns.argv, log_level=log_level)
             for name, path in paths.items()}
    wait_ready(*nodes.values())
    args = ["--dev", DEV, "--addr", f"{KERNEL}/24", "--listen", f"127.0.0.1:{tunlink_port}",
            "--peer", f"127.0.0.1:{tunlink_peer}", "--route", "10.6.0.0/24"]
    link = Tunlink(netns, *args, *(["--pcap", pcap] if pcap else []))
    return nodes, link, relay


@pytest.fixture
def kernel_net(netns, tmp_path, launch):
    """r1, h2 and tunlink (capturing to tmp_path/kernel.pcap); yields (netns, nodes, tunlink).
    At info level a node also logs the packets it drops."""
    nodes, link, _ = start_kernel_net(netns, tmp_path, launch, pcap=tmp_path / "kernel.pcap")
    yield netns, nodes, link
    link.stop()


@pytest.fixture
def impaired_kernel_net(netns, tmp_path, launch):
    """impaired_kernel_net(*linkimpair_options, tcp=None): the same with linkimpair on the kernel's link
    (capturing what it sends on to tmp_path/link.pcap); returns (netns, nodes, tunlink, relay)."""
    made = []

    def _make(*options, tcp=None):
        nodes, link, relay = start_kernel_net(
            netns, tmp_path, launch, relay_options=[*options, "--pcap", tmp_path / "link.pcap"],
            pcap=tmp_path / "kernel.pcap", tcp=tcp)
        made.append((link, relay))
        return netns, nodes, link, relay

    yield _make
    for link, relay in made:
        link.stop()
        relay.stop()
