"""Shutdown and close between real nodes, watched through the socket listing."""

import re

from conftest import TWO_HOSTS, build_net
from tcp_helpers import open_pair, read_exact, send, state_of, wait_state


def test_full_close_walks_both_sides_through_their_states(net):
    nodes = net(TWO_HOSTS)
    h1, h2 = nodes["h1"], nodes["h2"]
    server, client = open_pair(h1, h2, "10.0.0.1")
    send(h2, client, "last words")
    m2 = h2.cmd(f"sd {client}")
    wait_state(h2, client, "FIN_WAIT_2")
    wait_state(h1, server, "CLOSE_WAIT")
    assert read_exact(h1, server, 10) == "last words"

    m1 = h1.cmd(f"sd {server}")
    assert h1.expect("v_shutdown() returned 0\n> ", start=m1)
    wait_state(h2, client, "TIME_WAIT", timeout=3)
    # Nothing unread: the peer's FIN is not data, the read ends.
    assert h2.run(f"r {client} 5", "\n") == "VRead error: EOF\n"
    assert h2.run(f"sd {client} read", "\n") == "error: connection closing\n"
    assert h2.run(f"sd {client}", "\n") == "error: connection closing[writing]\n"
    # The closed side leaves the table within about a second.
    wait_state(h1, server, None, timeout=3)

    # Time-wait lasts 10 s, then CLOSED and gone about a second later.
    h2.expect("v_shutdown() returned 0\n> ", start=m2, timeout=15)
    wait_state(h2, client, None, timeout=3)
    assert h1.stdout(m1) .count("v_shutdown() returned 0") == 1


def test_shutdown_and_close_refusals(net):
    nodes = net(TWO_HOSTS)
    h1, h2 = nodes["h1"], nodes["h2"]
    server, client = open_pair(h1, h2, "10.0.0.1")

    # Reading shut down: further reads are refused, but the peer's data is still taken and
    # acknowledged (its close can drain).
    h1.cmd(f"sd {server} read")
    assert h1.run(f"sd {server} read", "\n") == "error: connection closing[reading]\n"
    assert h1.run(f"r {server} 5", "\n") == "VWrite error: Operation not permitted\n"
    send(h2, client, "still acknowledged")

    # Writing shut down: the active close starts; writes are refused.
    h1.cmd(f"sd {server} write")
    assert h1.run(f"sd {server} write", "\n") == "error: connection closing[writing]\n"
    assert h1.run(f"s {server} more", "\n") == \
        "VWrite error: Cannot send after transport endpoint shutdown\n"
    assert h1.run(f"cl {server}", "\n") == "error: connection closing[reading|writing]\n"
    wait_state(h2, client, "CLOSE_WAIT")
    wait_state(h1, server, "FIN_WAIT_2")

    # cl on the other side shuts both directions and completes the close.
    mark = h2.cmd(f"cl {client}")
    h2.expect("v_shutdown() returned 0\n> ", start=mark)
    assert h2.run(f"sd {client}", "\n") in ("socket not found\n", "error: connection closing[writing]\n")
    wait_state(h1, server, "TIME_WAIT", timeout=3)


def test_both_sides_shut_down_with_sd_both(net):
    nodes = net(TWO_HOSTS)
    h1, h2 = nodes["h1"], nodes["h2"]
    server, client = open_pair(h1, h2, "10.0.0.1")
    m1 = h1.cmd(f"sd {server} both")
    wait_state(h2, client, "CLOSE_WAIT")
    m2 = h2.cmd(f"sd {client} both")
    h2.expect("v_shutdown() returned 0\n> ", start=m2)
    h1.expect("v_shutdown() returned 0\n> ", start=m1, timeout=15)
    assert state_of(h1, server) in ("CLOSED", None)
    wait_state(h1, server, None, timeout=3)
    wait_state(h2, client, None, timeout=3)


def test_simultaneous_close_finishes_on_both_sides(net):
    nodes = net(TWO_HOSTS)
    h1, h2 = nodes["h1"], nodes["h2"]
    server, client = open_pair(h1, h2, "10.0.0.1")
    m1 = h1.cmd(f"cl {server}")
    m2 = h2.cmd(f"cl {client}")
    # Each FIN meets a connection in FIN_WAIT_1 (or already CLOSING): both are acknowledged,
    # both sides pass through time-wait and report the close.
    h1.expect("v_shutdown() returned 0\n> ", start=m1, timeout=15)
    h2.expect("v_shutdown() returned 0\n> ", start=m2, timeout=15)
    wait_state(h1, server, None, timeout=3)
    wait_state(h2, client, None, timeout=3)
    assert "exceeded" not in h1.stdout(m1) + h2.stdout(m2)


def test_debug_level_traces_every_change_of_state(tmp_path, launch):
    paths = build_net(tmp_path, TWO_HOSTS)
    h1 = launch(paths["h1"], log_level="debug", name="h1")
    h2 = launch(paths["h2"], name="h2")
    server, client = open_pair(h1, h2, "10.0.0.1")
    h2.cmd(f"cl {client}")
    wait_state(h1, server, "CLOSE_WAIT")
    h1.cmd(f"cl {server}")
    h1.expect_err("to=CLOSED\n", timeout=10)

    # The passive side's whole life, one record per change, each with both addresses.
    records = re.findall(r" level=DEBUG msg=\"TCP state changed\" local=(\S+) remote=(\S+)"
                         r" from=(\w+) to=(\w+)\n", h1.stderr())
    assert [(old, new) for _, _, old, new in records] == [
        ("SYN_RECEIVED", "ESTABLISHED"), ("ESTABLISHED", "CLOSE_WAIT"),
        ("CLOSE_WAIT", "LAST_ACK"), ("LAST_ACK", "CLOSED")], h1.stderr()
    assert {(local, remote.split(":")[0]) for local, remote, _, _ in records} == {
        ("10.0.0.1:9999", "10.0.0.2")}
    assert len({remote for _, remote, _, _ in records}) == 1
    # Below debug level there are none.
    wait_state(h2, client, "TIME_WAIT")
    assert "TCP state changed" not in h2.stderr()
