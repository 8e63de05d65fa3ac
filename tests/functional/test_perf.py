"""perf: the throughput test between two nodes over their own TCP, client and server."""

import re
import signal

from conftest import HOST_ROUTER_HOST
from iphelpers import CHAIN_TWO_ROUTERS, output_of, wait_ready
from test_tcp_files import impaired_net  # noqa: F401 (a fixture)

PORT = 5201
CLIENT_SUMMARY = re.compile(
    r"^perf: sent (\d+) bytes in [\d.]+ s: [\d.]+ Mbit/s, (\d+) retransmissions; "
    r"the server received (\d+) bytes$", re.M)
SERVER_SUMMARY = re.compile(
    r"^perf: received (\d+) bytes from (\S+) in [\d.]+ s: [\d.]+ Mbit/s, (\d+) of (\d+) streams$",
    re.M)
INTERVAL = re.compile(r"^\[(?:SUM|[ \d]{3})\] +[\d.]+-[\d.]+ +sec  [\d.]+ [KMG]Bytes  "
                      r"[\d.]+ [KMG]bits/sec", re.M)


def serve(node):
    assert output_of(node, f"perf -s {PORT}") == (
        f"perf: server listening on port {PORT} (socket 0; cl 0 ends it)\n")


def measure(client, server, line, timeout=30):
    """The client's output of a test that ends by itself, and the server's of the same test."""
    smark = server.mark()
    out = output_of(client, line, timeout=timeout)
    return out, server.expect("streams\n", start=smark, timeout=10)


def started(net, topology):
    """The nodes h1 and h2 of the network, ready, with a server on h2."""
    n = net(topology)
    wait_ready(*n.values())
    serve(n["h2"])
    return n["h1"], n["h2"]


def test_parallel_streams_for_a_number_of_bytes(net):
    h1, h2 = started(net, CHAIN_TWO_ROUTERS)
    out, server = measure(h1, h2, f"perf 10.2.0.2 {PORT} -n 3000001 -P 3")
    assert out.startswith(f"Connecting to host 10.2.0.2, port {PORT}\n")
    assert len(re.findall(rf"^\[ *\d+\] local 10\.0\.0\.1 port \d+ connected to 10\.2\.0\.2 "
                          rf"port {PORT}$", out, re.M)) == 3
    # A sender and a receiver line per stream and for their sum.
    assert len(re.findall(r"  sender$", out, re.M)) == 4
    assert len(re.findall(r"  receiver$", out, re.M)) == 4
    sent, _, received = CLIENT_SUMMARY.search(out).groups()
    assert sent == received == "3000001"
    assert server.startswith("perf: test from 10.0.0.1, 3 streams\n")
    assert SERVER_SUMMARY.search(server).groups() == ("3000001", "10.0.0.1", "3", "3")
    # The server goes on serving: a second test, fewer bytes than streams (one carries none).
    out, server = measure(h1, h2, f"perf 10.2.0.2 {PORT} -n 2 -P 3")
    assert CLIENT_SUMMARY.search(out).group(3) == "2"
    assert SERVER_SUMMARY.search(server).groups() == ("2", "10.0.0.1", "3", "3")


def test_timed_test_reports_each_interval_and_stops_at_the_interrupt_key(net):
    h1, h2 = started(net, HOST_ROUTER_HOST)
    out, server = measure(h1, h2, f"perf 10.1.0.2 {PORT} -t 1 -i 0.25 -C tahoe")
    assert len(INTERVAL.findall(out)) >= 4 + 2  # four intervals, then sender and receiver
    sent, _, received = CLIENT_SUMMARY.search(out).groups()
    assert sent == received and int(sent) > 0
    assert SERVER_SUMMARY.search(server).group(1) == sent
    # The server reports at its own interval, a second: one interval and the receiver line.
    assert len(INTERVAL.findall(server)) >= 2

    # Meant to run for a minute; the interrupt key ends the sending and the test reports.
    smark = h2.mark()
    start = h1.cmd(f"perf 10.1.0.2 {PORT} -t 60 -i 0.2")
    h1.expect("sec", start=start, timeout=10)
    h1.proc.send_signal(signal.SIGINT)
    out = h1.expect("the server received", start=start, timeout=15)
    sent, _, received = CLIENT_SUMMARY.search(h1.expect("bytes\n", start=out.index("perf: sent")
                                                        + start)).groups()
    assert sent == received
    assert SERVER_SUMMARY.search(h2.expect("streams\n", start=smark, timeout=10)).group(1) == sent
    assert h1.proc.poll() is None


def test_perf_arguments(net):
    n = net(HOST_ROUTER_HOST)
    h1 = n["h1"]
    wait_ready(h1)
    usage = ("Usage: perf -s <port> [-i seconds]\n"
             "       perf <ip> <port> [-t seconds | -n bytes] [-P streams] [-i seconds] "
             "[-C tahoe]\n")
    for line in ("perf", "perf 10.1.0.2", "perf 10.1.0.2 5201 -t 1 -n 5", "perf -s",
                 "perf 10.1.0.2 5201 -C reno"):
        assert output_of(h1, line).endswith(usage), line
    assert output_of(h1, "perf 10.1.0.2 5201 -P 0") == (
        "perf: invalid argument: '0': out of range: 1 <= value <= 128\n" + usage)
    # The router has no default route: without a route to it, no connection is tried.
    wait_ready(n["r1"])
    assert output_of(n["r1"], "perf 192.0.2.1 5201 -t 1") == (
        "perf: connect: Network is unreachable (No match found in forwarding table)\n")
    assert output_of(h1, "perf 10.1.0.2 70000") == (
        "perf: invalid argument: '70000': out of range: 0 <= value <= 65535\n" + usage)
    serve(h1)
    assert output_of(h1, f"perf -s {PORT}") == "perf: port already in use\n"
    # cl of its listener ends the server, and the port is free again.
    assert output_of(h1, "cl 0") == ""
    assert output_of(h1, f"perf -s {PORT}") == (
        f"perf: server listening on port {PORT} (socket 1; cl 1 ends it)\n")


def test_retransmissions_over_a_lossy_link_are_counted(impaired_net):
    n, relay = impaired_net("--loss", "0.03", "--seed", "7")
    h1, h2 = n["h1"], n["h2"]
    wait_ready(h1, h2)
    serve(h2)
    out, server = measure(h1, h2, f"perf 10.0.0.2 {PORT} -n 500000", timeout=60)
    sent, resent, received = CLIENT_SUMMARY.search(out).groups()
    assert sent == received == "500000"
    assert int(resent) > 0
    assert SERVER_SUMMARY.search(server).group(1) == "500000"
    relay.stop()
    assert relay.counters("total")["a->b"]["dropped"] > 0
