"""RIP v2 between the nodes and a real routing daemon (BIRD) on a kernel link, in a private
network namespace (the picture is in ripdaemon.py): routes flow both ways, the kernel reaches a
host two routers away over them, traceroute ends at that host, and the daemon's prefix leaves
the nodes' tables once it has died."""

import re
import struct

from conftest import scaled
from ipnet_helpers import eventually
from netns import netns  # noqa: F401 (the fixture)
from pcap import read_pcap
from ripdaemon import (DAEMON, HOST, OWN_ADDR, OWN_PREFIX, R1, TIMERS, converged, kernel_routes,
                       learned_routes, rip_net)  # noqa: F401 (the fixture)

RIP_PORT = 520


def ping(netns, *args):
    return netns.run(["ping", "-n", "-W", str(scaled(2)), *args], timeout=30)


def rip_messages(capture):
    """(source, destination, source port, destination port, command, version) of every RIP
    datagram in a capture of the kernel's link."""
    found = []
    for _, packet in read_pcap(capture)[1]:
        ihl = (packet[0] & 0x0F) * 4
        if packet[9] != 17 or len(packet) < ihl + 12:
            continue
        sport, dport = struct.unpack("!HH", packet[ihl:ihl + 4])
        if RIP_PORT in (sport, dport):
            src, dst = (".".join(map(str, packet[at:at + 4])) for at in (12, 16))
            found.append((src, dst, sport, dport, packet[ihl + 8], packet[ihl + 9]))
    return found


def test_routes_flow_both_ways_and_the_kernel_reaches_a_host_two_routers_away(rip_net, tmp_path):
    netns, nodes, link, _ = rip_net
    assert converged(netns, nodes), (kernel_routes(netns), learned_routes(nodes["r1"]))
    # The daemon put the links beyond r1 into the kernel's table, through r1.
    assert kernel_routes(netns) == {"10.1.0.0/24": R1, "10.2.0.0/24": R1}
    # The daemon's prefix, one hop further at each router; the host keeps its default route.
    assert learned_routes(nodes["r1"])[OWN_PREFIX] == (DAEMON, 2)
    assert eventually(lambda: learned_routes(nodes["r2"]).get(OWN_PREFIX) == ("10.1.0.1", 3), 10)
    assert learned_routes(nodes["h"]) == {}

    # From the link's address, and from the daemon's own prefix: the way back from h to
    # 10.99.0.1 exists only through the routes r2 and r1 learned.
    for source in (DAEMON, OWN_ADDR):
        r = ping(netns, "-c", "3", "-i", "0.2", "-I", source, HOST)
        assert r.returncode == 0 and "3 received" in r.stdout, r.stdout + r.stderr
        # h answers with TTL 32; r2 and r1 each take one off.
        assert len(re.findall(rf"bytes from {HOST}: icmp_seq=\d ttl=30 ", r.stdout)) == 3

    # The daemon asks the multicast group for tables; r1 answers and updates it by unicast,
    # port 520 to port 520, RIP version 2.
    assert link.stop() == 0
    messages = rip_messages(tmp_path / "kernel.pcap")
    assert (DAEMON, "224.0.0.9", RIP_PORT, RIP_PORT, 1, 2) in messages, messages
    assert (R1, DAEMON, RIP_PORT, RIP_PORT, 2, 2) in messages, messages


def test_traceroute_ends_at_the_host_it_was_sent_to(rip_net):
    netns, nodes, _, _ = rip_net
    assert converged(netns, nodes)
    # UDP probes: r1 and r2 say time exceeded, h port unreachable, and traceroute stops there
    # (short of its 8 hops). A host that counts its own hop in the TTL answers the third probe
    # with time exceeded and the fourth with port unreachable.
    r = netns.run(["traceroute", "-n", "-q", "1", "-w", str(scaled(2)), "-m", "8", HOST],
                  timeout=60)
    hops = [address for _, address in re.findall(r"^\s*(\d+)\s+(\S+)", r.stdout, re.M)]
    assert hops[:3] == [R1, "10.1.0.2", HOST] and set(hops[3:]) <= {HOST} and len(hops) < 8, \
        r.stdout + r.stderr


def test_the_daemons_prefix_leaves_the_nodes_once_the_daemon_is_dead(rip_net):
    netns, nodes, _, bird = rip_net
    assert converged(netns, nodes)
    assert eventually(lambda: OWN_PREFIX in learned_routes(nodes["r2"]), 10)
    bird.kill()
    _, timeout, garbage = TIMERS
    # Gone from r1 once the route has timed out, and r1 tells r2 at once.
    for name in ("r1", "r2"):
        assert eventually(lambda: OWN_PREFIX not in learned_routes(nodes[name]),
                          timeout + garbage + 10), learned_routes(nodes[name])
    # What the nodes learned from each other stays.
    assert learned_routes(nodes["r2"]) == {"10.0.0.0/24": ("10.1.0.1", 2)}
