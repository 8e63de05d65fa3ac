"""Hundreds of connections at once, as bench/scale.py runs them by the ten thousand: all are
made, all list, and the bytes sent on each arrive on that one."""

from conftest import TWO_HOSTS
from iphelpers import wait_ready
from kernelnet import KERNEL, kernel_net  # noqa: F401 (the fixture)
from netns import netns  # noqa: F401 (the fixture)
from scale_helpers import (KernelClients, kernel_bytes_both_ways, lines_both_ways, listing,
                           open_many, wait_count)
from tcp_helpers import listen

# Every wait is for the whole batch; generous, as a loaded machine may run it slowly.
TIMEOUT = 60


def test_hundreds_of_connections_between_two_nodes_each_carry_their_own_line(net):
    count = 500
    nodes = net(TWO_HOSTS)
    h1, h2 = nodes["h1"], nodes["h2"]
    wait_ready(h1, h2)
    lsid = listen(h2, 9000)
    open_many(h1, h2, "10.0.0.2", 9000, lsid, count, TIMEOUT)

    pairs, ok = lines_both_ways(h1, h2, count, TIMEOUT)

    assert len(pairs) == count, "connections not ESTABLISHED on both ends"
    assert ok, "a line arrived on another connection or changed on the way"
    assert len({h1_sid for h1_sid, _, _ in pairs}) == len({h2_sid for _, h2_sid, _ in pairs}) \
        == len({port for _, _, port in pairs}) == count
    # Afterwards the listing still has every row, each connection still ESTABLISHED.
    for node, rows in ((h1, count), (h2, count + 1)):
        _, table = listing(node, rows, TIMEOUT)
        assert sum(row[5] == "ESTABLISHED" for row in table) == count


def test_hundreds_of_kernel_connections_at_once_to_a_node(kernel_net):
    count = 500
    ns, nodes, _ = kernel_net
    r1 = nodes["r1"]
    lsid = listen(r1, 9000)
    mark = r1.mark()
    clients = KernelClients(ns, "10.5.0.1", 9000, count, TIMEOUT)
    try:
        wait_count(r1, mark, f"New connection on socket {lsid} => created new socket ", count,
                   TIMEOUT)
        conns, ok = kernel_bytes_both_ways(r1, clients, KERNEL, TIMEOUT)
    finally:
        clients.close()
    assert len(conns) == count, "kernel connections not ESTABLISHED on the node"
    assert ok, "bytes lost or mixed up between the kernel's sockets and the node's"
    assert "half-open connection dropped" not in r1.stderr()
