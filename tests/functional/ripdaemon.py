"""A real routing daemon (BIRD 2) speaking RIP v2 with the nodes, inside a private network
namespace:

    BIRD + kernel 10.0.0.1 --[tunlink ipk0]-- 10.0.0.2 r1 10.1.0.1 ---- 10.1.0.2 r2
                                                                r2 10.2.0.1 ---- 10.2.0.2 h
    10.99.0.1/24 on the namespace's loopback: the daemon's own prefix

The network and the daemon's configuration are those of nets/rip-bird, with short timers and
fresh ports: `ipnet gen --routing rip` of a topology in which the daemon is one more router
("bird"), whose configuration file is dropped; tunlink takes its UDP endpoint, so r1 lists the
kernel as a neighbour and RIP neighbour. The kernel has no route but its link's until the
daemon writes the learned ones into its table.
"""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import REPO, scaled, udp_endpoint
from ipnet_helpers import eventually, gen
from iphelpers import output_of, wait_ready
from kernelnet import DEV, Tunlink

DEMO = REPO / "nets" / "rip-bird"
DAEMON, R1, HOST = "10.0.0.1", "10.0.0.2", "10.2.0.2"
OWN_PREFIX, OWN_ADDR = "10.99.0.0/24", "10.99.0.1"
# Update, timeout and garbage-collection seconds, on both sides: the daemon's routes leave the
# nodes' tables within seconds of its death.
TIMERS = (1, 6, 4)


def bird_conf(log):
    """The demo's configuration with the short timers and a log file."""
    text = (DEMO / "bird.conf").read_text().replace("log stderr all;", f'log "{log}" all;')
    for name, seconds in zip(("update", "timeout", "garbage"), TIMERS):
        text, found = re.subn(rf"\b{name} time \d+;", f"{name} time {seconds};", text)
        assert found == 1, f"no '{name} time' in {DEMO / 'bird.conf'}"
    return text


class Bird:
    """`bird -f` with its configuration, control socket and log in `folder`."""

    def __init__(self, netns, folder):
        if shutil.which("bird") is None:
            pytest.skip("BIRD is not installed (Debian package bird2)")
        self.netns, self.folder = netns, Path(folder)
        self.conf = self.folder / "bird.conf"
        self.log = self.folder / "bird.log"
        self.ctl = self.folder / "bird.ctl"
        self.conf.write_text(bird_conf(self.log))
        self.proc = netns.popen(["bird", "-f", "-c", self.conf, "-s", self.ctl],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=scaled(5))

    def show(self, *what):
        return self.netns.run(["birdc", "-s", self.ctl, "show", *what]).stdout


def kernel_routes(netns):
    """{prefix: next hop} of the routes the daemon wrote into the kernel's table."""
    out = netns.run(["ip", "-4", "route", "show", "proto", "bird"]).stdout
    return dict(re.findall(r"^(\S+) via (\S+) dev " + DEV, out, re.M))


def learned_routes(node):
    """{prefix: (next hop, cost)} of the node's routes of type R."""
    rows = re.findall(r"^R\s+(\S+)\s+(\S+)\s+(\d+)$", output_of(node, "lr"), re.M)
    return {prefix: (hop, int(cost)) for prefix, hop, cost in rows}


def start_rip_net(netns, tmp_path, launch):
    """Nodes, tunlink (capturing to tmp_path/kernel.pcap) and the daemon, in that order;
    returns ({name: Node}, tunlink, Bird)."""
    timers = ",".join(map(str, TIMERS))
    topology = (DEMO / "rip-bird.topo").read_text()
    folder = gen(tmp_path, topology, name="net", extra=("--routing", "rip", "--rip-timers", timers))
    netns.run(["ip", "addr", "add", f"{OWN_ADDR}/24", "dev", "lo"]).check_returncode()
    nodes = {name: launch(folder / f"{name}.lnx", name=name, wrap=netns.argv, log_level="info")
             for name in ("r1", "r2", "h")}
    wait_ready(*nodes.values())
    # bird gets no file: r1's says where it sends to it, "# outside 127.0.0.1:PORT bird: ..."
    outside = next(line for line in (folder / "r1.lnx").read_text().splitlines()
                   if line.startswith("# outside "))
    kernel_port = int(outside.split()[2].rpartition(":")[2])
    _, r1_port = udp_endpoint(folder / "r1.lnx", "if0")
    link = Tunlink(netns, "--dev", DEV, "--addr", f"{DAEMON}/24",
                   "--listen", f"127.0.0.1:{kernel_port}", "--peer", f"127.0.0.1:{r1_port}",
                   "--pcap", tmp_path / "kernel.pcap")
    return nodes, link, Bird(netns, tmp_path)


@pytest.fixture
def rip_net(netns, tmp_path, launch):
    """Yields (netns, nodes, tunlink, bird); tunlink is stopped at the end, the daemon with the
    namespace."""
    nodes, link, bird = start_rip_net(netns, tmp_path, launch)
    yield netns, nodes, link, bird
    link.stop()


def converged(netns, nodes, timeout=30):
    """Waits until the kernel has the virtual network's links from the daemon and r1 has the
    daemon's prefix; True if both came in time."""
    return eventually(lambda: {"10.1.0.0/24", "10.2.0.0/24"} <= kernel_routes(netns).keys()
                      and OWN_PREFIX in learned_routes(nodes["r1"]), timeout)
