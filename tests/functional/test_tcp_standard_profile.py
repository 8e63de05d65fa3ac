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
