"""The Linux kernel as a neighbour on a virtual link (through tunlink), in a private network
namespace: ping, ICMP time exceeded, tracepath and a capture read back by tcpdump.

    kernel 10.5.0.2 --[tunlink]-- 10.5.0.1 r1 10.6.0.1 ---- 10.6.0.2 h2
"""

import re
import socket
import struct
import subprocess
import time

import pytest

from conftest import scaled
from iphelpers import checksum
from kernelnet import DEV, TUNLINK, kernel_net  # noqa: F401 (the fixture)
from netns import netns  # noqa: F401 (the fixture)
from pcap import read_pcap


def ping(netns, *args):
    return netns.run(["ping", "-n", "-W", str(scaled(2)), *args], timeout=30)


def test_kernel_pings_a_node_and_a_host_behind_a_router(kernel_net):
    netns, _, _ = kernel_net
    for target in ("10.5.0.1", "10.6.0.2"):
        r = ping(netns, "-c", "3", "-i", "0.2", "-s", "1000", target)
        assert r.returncode == 0 and "3 received" in r.stdout, r.stdout + r.stderr
        # The node sends with TTL 32; r1 takes one off on the way back from h2.
        ttl = "32" if target == "10.5.0.1" else "31"
        assert len(re.findall(rf"1008 bytes from {target}: icmp_seq=\d ttl={ttl} ", r.stdout)) == 3

    # TTL 1 runs out at r1, which says so from its address on the kernel's link.
    r = ping(netns, "-c", "1", "-t", "1", "10.6.0.2")
    assert "From 10.5.0.1 icmp_seq=1 Time to live exceeded" in r.stdout, r.stdout


def test_tracepath_names_the_router(kernel_net):
    netns, _, _ = kernel_net
    r = netns.run(["tracepath", "-n", "-m", "2", "10.6.0.2"], timeout=60)
    assert re.search(r"^ 1:\s+10\.5\.0\.1 ", r.stdout, re.M), r.stdout + r.stderr
    assert re.search(r"^ 2:\s+10\.6\.0\.2 ", r.stdout, re.M), r.stdout + r.stderr


def test_capture_of_the_link_read_back_with_tcpdump(kernel_net, tmp_path):
    netns, _, link = kernel_net
    assert ping(netns, "-c", "2", "-i", "0.2", "10.6.0.2").returncode == 0
    assert link.stop() == 0
    # The device went away with tunlink.
    assert netns.run(["ip", "link", "show", DEV]).returncode != 0

    capture = tmp_path / "kernel.pcap"
    r = subprocess.run(["tcpdump", "-n", "-r", str(capture)], capture_output=True, text=True,
                       timeout=scaled(10))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    for seq in (1, 2):
        assert sum(f"IP 10.5.0.2 > 10.6.0.2: ICMP echo request, id" in l and f"seq {seq}," in l
                   for l in lines) == 1, r.stdout
        assert sum(f"IP 10.6.0.2 > 10.5.0.2: ICMP echo reply, id" in l and f"seq {seq}," in l
                   for l in lines) == 1, r.stdout
    # Every packet that crossed the link is there, and nothing else.
    c = link.counters()
    _, records = read_pcap(capture)
    assert len(records) == len(lines) == c["kernel->link"]["forwarded"] + \
        c["link->kernel"]["forwarded"]


def echo_request(ident, seq, data, good=True):
    header = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    csum = checksum(header + data)
    if not good:
        csum ^= 0x0101
    return struct.pack("!BBHHH", 8, 0, csum, ident, seq) + data


def test_echo_request_with_bad_checksum_gets_no_answer(kernel_net):
    netns, nodes, _ = kernel_net
    err_mark = len(nodes["r1"].err.data)
    with netns.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as s:
        s.sendto(echo_request(0x4242, 1, b"broken", good=False), ("10.5.0.1", 0))
        s.sendto(echo_request(0x4242, 2, b"intact"), ("10.5.0.1", 0))
        # The node handles arrivals in order: once the second is answered, the first was not.
        replies = []
        deadline = time.monotonic() + scaled(5)
        while 2 not in replies and time.monotonic() < deadline:
            s.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                packet = s.recv(2000)
            except socket.timeout:
                break
            icmp = packet[(packet[0] & 0x0F) * 4:]
            kind, _, _, ident, seq = struct.unpack("!BBHHH", icmp[:8])
            if kind == 0 and ident == 0x4242:
                replies.append(seq)
                assert icmp[8:] == b"intact"
    assert replies == [2]
    # It did reach the node, which dropped it.
    nodes["r1"].expect_err("Dropping ICMP message with invalid checksum", start=err_mark)
    r = ping(netns, "-c", "1", "10.5.0.1")
    assert "1 received" in r.stdout, r.stdout


def run_tunlink(netns, *args, prefix=()):
    return netns.run([*prefix, TUNLINK, *args], timeout=10)


BASE = ["--dev", "ipk1", "--addr", "10.7.0.2/24", "--listen", "127.0.0.1:7001",
        "--peer", "127.0.0.1:7000"]


@pytest.mark.parametrize(
    "args, message",
    [
        (BASE[2:], "--dev is required"),
        (BASE[:6], "--peer is required"),
        (["--dev", "a-name-too-long-for-linux"] + BASE[2:], "--dev wants a device name"),
        (BASE[:2] + ["--addr", "10.7.0.2"] + BASE[4:], "--addr wants an IPv4 prefix"),
        (BASE + ["--route", "10.8.0.1/24"], "--route wants a network prefix"),
        (BASE + ["--listen", "localhost:1"], "--listen wants an IPv4 endpoint"),
        (BASE + ["stray"], "unexpected argument 'stray'"),
    ],
)
def test_bad_options_exit_2(netns, args, message):
    r = run_tunlink(netns, *args)
    lines = r.stderr.splitlines()
    assert r.returncode == 2 and len(lines) == 2 and message in lines[0], r.stderr
    assert lines[1] == "Try 'tunlink --help' for more information."


def test_without_cap_net_admin_exits_1_and_says_so(netns):
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    r = run_tunlink(netns, *BASE, prefix=nobody)
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith("tunlink: cannot ") and "CAP_NET_ADMIN" in r.stderr, r.stderr
    assert r.stderr.count("\n") == 1
