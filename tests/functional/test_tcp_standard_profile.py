"""The standard profile of the node's TCP between nodes: files arrive with every congestion
control, directly and through a router, with and without loss."""

import pytest

from conftest import HOST_ROUTER_HOST, TWO_HOSTS
from test_tcp_files import MIB, payload, transfer


def standard(topology, how="standard"):
    return {name: dict(node, tcp=how) for name, node in topology.items()}


@pytest.mark.parametrize("algo", ["reno", "newreno", "cubic", "tahoe", "none"])
def test_file_arrives_with_each_algorithm(net, tmp_path, algo):
    n = net(standard(TWO_HOSTS))
    transfer(n["h1"], n["h2"], "10.0.0.2", payload(4 * MIB), tmp_path, extra=f" {algo}")


def test_file_through_a_router(net, tmp_path):
    n = net(standard(HOST_ROUTER_HOST))
    transfer(n["h1"], n["h2"], "10.1.0.2", payload(4 * MIB), tmp_path, extra=" cubic")


def chain(routers):
    """h1 - r1 - ... - rN - h2, one link per hop: h1 in 10.0.0.0/24, h2 at 10.9.0.2."""
    topology = {"h1": {"ifs": [("if0", "10.0.0.1/24", "l0")], "routes": [("0.0.0.0/0",
                                                                          "10.0.0.2")]}}
    for i in range(1, routers + 1):
        last = i == routers
        toward_h2 = ("if1", "10.9.0.1/24", "l9") if last else ("if1", f"10.0.{i}.1/24", f"l{i}")
        routes = [("10.0.0.0/16", f"10.0.{i - 1}.1")]
        if not last:
            routes.append(("10.9.0.0/24", f"10.0.{i}.2"))
        topology[f"r{i}"] = {"ifs": [("if0", f"10.0.{i - 1}.2/24", f"l{i - 1}"), toward_h2],
                             "routes": routes}
    topology["h2"] = {"ifs": [("if0", "10.9.0.2/24", "l9")],
                      "routes": [("0.0.0.0/0", "10.9.0.1")]}
    return topology


def test_file_across_twenty_hops(net, tmp_path):
    # 19 routers: beyond the classic profile's TTL of 16, within the standard one's 64.
    n = net(standard(chain(19)))
    transfer(n["h1"], n["h2"], "10.9.0.2", payload(MIB), tmp_path, extra=" cubic", timeout=60)


def test_a_standard_sender_meets_a_node_without_a_tcp_line(net, tmp_path):
    # sf's "newreno" opens with options; a node without a tcp line answers them in the
    # standard profile too.
    n = net({"h1": dict(TWO_HOSTS["h1"]), "h2": dict(TWO_HOSTS["h2"])})
    transfer(n["h1"], n["h2"], "10.0.0.2", payload(MIB), tmp_path, extra=" newreno")


def test_trace_of_each_connection(net, tmp_path, monkeypatch):
    traces = tmp_path / "traces"
    traces.mkdir()
    monkeypatch.setenv("IPNODE_TCP_TRACE", str(traces))
    n = net(standard(TWO_HOSTS))
    transfer(n["h1"], n["h2"], "10.0.0.2", payload(MIB), tmp_path, extra=" cubic")
    for node in n.values():
        node.stop()  # the files are complete once the nodes are gone
    sender = [p for p in traces.iterdir() if "-10.0.0.2-7000-" in p.name]
    assert len(sender) == 1 and len(list(traces.iterdir())) == 2
    header, *rows = [line.split(",") for line in sender[0].read_text().splitlines()]
    assert header == ["time_s", "state", "cwnd", "ssthresh", "srtt_us", "rttvar_us", "rto_us",
                      "in_flight", "peer_window", "sacked", "retransmits"]
    assert rows[0][1] == "SYN_SENT" and rows[-1][1] in ("TIME_WAIT", "CLOSED")
    times = [float(r[0]) for r in rows]
    assert times == sorted(times)
    cwnd = [int(r[2]) for r in rows]
    assert cwnd[0] == 3 * 1360 and max(cwnd) > cwnd[0]  # slow start from the initial window
    assert all(int(r[7]) <= int(r[2]) for r in rows)  # in flight within the window
