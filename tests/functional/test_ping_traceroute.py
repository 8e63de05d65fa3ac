"""ping and traceroute from a node's shell, and the ICMP errors its own traffic meets."""

import re
import signal

from iphelpers import CHAIN_TWO_ROUTERS, output_of, wait_ready

# h1 - r1 - r2 - r3 - h2: three routers in a line, every hop routed statically.
LINE_THREE_ROUTERS = {
    "h1": {"ifs": [("if0", "10.0.0.1/24", "a")], "routes": [("0.0.0.0/0", "10.0.0.2")]},
    "r1": {
        "ifs": [("if0", "10.0.0.2/24", "a"), ("if1", "10.1.0.1/24", "b")],
        "routes": [("0.0.0.0/0", "10.1.0.2")],
    },
    "r2": {
        "ifs": [("if0", "10.1.0.2/24", "b"), ("if1", "10.2.0.1/24", "c")],
        "routes": [("10.0.0.0/24", "10.1.0.1"), ("10.3.0.0/24", "10.2.0.2")],
    },
    "r3": {
        "ifs": [("if0", "10.2.0.2/24", "c"), ("if1", "10.3.0.1/24", "d")],
        "routes": [("0.0.0.0/0", "10.2.0.1")],
    },
    "h2": {"ifs": [("if0", "10.3.0.2/24", "d")], "routes": [("0.0.0.0/0", "10.3.0.1")]},
}

REPLY = re.compile(r"^(\d+) bytes from (\S+): icmp_seq=(\d+) ttl=(\d+) time=([\d.]+) ms$")
SUMMARY = re.compile(
    r"^(\d+) packets transmitted, (\d+) received(?:, \+(\d+) errors)?, ([\d.]+)% packet loss, "
    r"time \d+ms$"
)
RTT = re.compile(r"^rtt min/avg/max/mdev = ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+) ms$")


def ping(node, line, timeout=10):
    """The lines of a ping that ends by itself."""
    return output_of(node, line, timeout=timeout).splitlines()


def test_ping_across_routers_with_count_size_and_ttl(net):
    n = net(CHAIN_TWO_ROUTERS)
    wait_ready(*n.values())
    h1 = n["h1"]
    lines = ping(h1, "ping 10.2.0.2 -c 3 -i 0.2")
    assert lines[0] == "PING 10.2.0.2 (10.2.0.2) 56(84) bytes of data."
    replies = [REPLY.match(line).groups() for line in lines[1:4]]
    # Answered with TTL 32, decremented by both routers on the way back.
    assert [r[:4] for r in replies] == [("64", "10.2.0.2", str(i), "30") for i in (1, 2, 3)]
    assert lines[4:6] == ["", "--- 10.2.0.2 ping statistics ---"]
    assert SUMMARY.match(lines[6]).groups() == ("3", "3", None, "0")
    lo, avg, hi, mdev = map(float, RTT.match(lines[7]).groups())
    assert lo <= avg <= hi and mdev <= hi - lo
    assert len(lines) == 8

    # -s sets the data size, -t the TTL; the TTL a packet arrives with is spent at its destination
    # too, so two routers away takes a TTL of 4.
    lines = ping(h1, "ping -c 1 -s 1000 -t 4 10.2.0.2")
    assert lines[0] == "PING 10.2.0.2 (10.2.0.2) 1000(1028) bytes of data."
    assert REPLY.match(lines[1]).groups()[:3] == ("1008", "10.2.0.2", "1")
    lines = ping(h1, "ping -c 2 -i 0.2 -t 2 10.2.0.2")
    assert lines[1:3] == ["From 10.1.0.2 icmp_seq=1 Time to live exceeded",
                          "From 10.1.0.2 icmp_seq=2 Time to live exceeded"]
    assert SUMMARY.match(lines[5]).groups() == ("2", "0", "2", "100")


def test_ping_says_why_nothing_comes_back(net):
    n = net(CHAIN_TWO_ROUTERS)
    wait_ready(*n.values())
    h1, r1 = n["h1"], n["r1"]
    # No route on the node itself: nothing is sent.
    assert output_of(r1, "ping 192.0.2.1 -c 1") == (
        "ping: connect: Network is unreachable (No match found in forwarding table)\n")
    # No route at the first router: it says so.
    lines = ping(h1, "ping 192.0.2.1 -c 1")
    assert lines[1] == "From 10.0.0.2 icmp_seq=1 Destination Net Unreachable"
    assert SUMMARY.match(lines[4]).groups() == ("1", "0", "1", "100")


def test_ping_arguments(net):
    n = net(CHAIN_TWO_ROUTERS)
    h1 = n["h1"]
    wait_ready(h1)
    usage = "Usage: ping <ip> [-c count] [-s size] [-i seconds] [-t ttl]\n"
    assert output_of(h1, "ping") == usage
    assert output_of(h1, "ping 10.2.0.2 -c") == (
        "ping: option requires an argument -- 'c'\n" + usage)
    assert output_of(h1, "ping 10.2.0.2 -t 300").startswith(
        "ping: invalid argument: '300': out of range: 1 <= value <= 255\n")
    assert output_of(h1, "ping 10.2.0.2 -s 1473").startswith(
        "ping: invalid argument: '1473': out of range: 0 <= value <= 1472\n")
    assert output_of(h1, "ping h2").startswith("ping: h2: Name or service not known\n")


def test_ping_until_interrupted(net):
    n = net(CHAIN_TWO_ROUTERS)
    wait_ready(*n.values())
    h1 = n["h1"]
    start = h1.cmd("ping 10.2.0.2 -i 0.1")
    h1.expect("icmp_seq=3 ", start=start)
    h1.proc.send_signal(signal.SIGINT)
    out = h1.expect("rtt min/avg/max/mdev", start=start)
    # The shell goes on, and the interrupt key outside a ping keeps its meaning.
    assert output_of(h1, "send 10.2.0.2 still here") == "Sent 30 bytes\n"
    assert h1.proc.poll() is None
    h1.proc.send_signal(signal.SIGINT)
    h1.wait_exit()
    assert "packets transmitted" in out


def test_traceroute_names_each_router_of_a_line(net):
    n = net(LINE_THREE_ROUTERS)
    wait_ready(*n.values())
    lines = output_of(n["h1"], "traceroute 10.3.0.2", timeout=15).splitlines()
    assert lines[0] == "traceroute to 10.3.0.2 (10.3.0.2), 30 hops max, 60 byte packets"
    hops = [re.match(r"^ ?(\d+)  (\S+)(  [\d.]+ ms){3}$", line).groups()[:2] for line in lines[1:]]
    assert hops == [("1", "10.0.0.2"), ("2", "10.1.0.2"), ("3", "10.2.0.2"), ("4", "10.3.0.2")]

    # Past a link that is down nothing answers: a star for each probe that was waited for, up
    # to the hop limit.
    output_of(n["r3"], "down if1")
    lines = output_of(n["h1"], "traceroute 10.3.0.2 -m 5 -q 2 -w 0.3", timeout=15).splitlines()
    assert lines[0] == "traceroute to 10.3.0.2 (10.3.0.2), 5 hops max, 60 byte packets"
    assert re.match(r"^ 3  10\.2\.0\.2  [\d.]+ ms  [\d.]+ ms$", lines[3])
    assert lines[4:] == [" 4  * *", " 5  * *"]


def test_routing_loop_is_said_by_ping_and_for_tcp(net, tmp_path):
    topology = {
        "h1": {"ifs": [("if0", "10.0.0.1/24", "a")], "routes": [("0.0.0.0/0", "10.0.0.2")]},
        # r1 and r2 send 10.9.0.0/24 to each other.
        "r1": {"ifs": [("if0", "10.0.0.2/24", "a"), ("if1", "10.1.0.1/24", "b")],
               "routes": [("10.9.0.0/24", "10.1.0.2")]},
        "r2": {"ifs": [("if0", "10.1.0.2/24", "b")],
               "routes": [("10.9.0.0/24", "10.1.0.1"), ("10.0.0.0/24", "10.1.0.1")]},
    }
    n = net(topology)
    wait_ready(*n.values())
    h1 = n["h1"]
    lines = ping(h1, "ping 10.9.0.1 -c 1")
    assert re.match(r"^From 10\.1\.0\.[12] icmp_seq=1 Time to live exceeded$", lines[1])
    # A connection's segments meet the same loop: a warning record says why they are lost
    # (sf connects on a task of its own, so the shell is free meanwhile).
    (tmp_path / "f").write_bytes(b"x")
    h1.cmd(f"sf {tmp_path / 'f'} 10.9.0.1 80")
    err = h1.expect_err("TCP segment's time to live ran out on the way: the path is longer than "
                        "16 hops, the TTL of TCP segments")
    assert re.search(r" from=10\.1\.0\.[12] to=10\.9\.0\.1:80\n", err)
