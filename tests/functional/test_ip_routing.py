"""Forwarding through routers: TTL, static routes, failures on the way."""

from conftest import HOST_ROUTER_HOST
from iphelpers import CHAIN_TWO_ROUTERS, LR_HEADER, output_of, table, wait_ready


def test_host_router_host(net):
    n = net(HOST_ROUTER_HOST)
    h1, r1, h2 = n["h1"], n["r1"], n["h2"]
    wait_ready(h1, r1, h2)
    assert output_of(h1, "send 10.1.0.2 hello world") == "Sent 31 bytes\n"
    h2.expect("Received test packet: Src: 10.0.0.1, Dst: 10.1.0.2, TTL:  30, Data:  hello world\n")
    assert output_of(h2, "send 10.0.0.1 reply") == "Sent 25 bytes\n"
    h1.expect("Received test packet: Src: 10.1.0.2, Dst: 10.0.0.1, TTL:  30, Data:  reply\n")
    # The router's own addresses on both links are reachable from either side.
    output_of(h1, "send 10.1.0.1 to router")
    r1.expect("Received test packet: Src: 10.0.0.1, Dst: 10.1.0.1, TTL:  31, Data:  to router\n")
    assert "to router" not in h2.stdout()


def test_chain_with_two_routers(net):
    n = net(CHAIN_TWO_ROUTERS)
    h1, r1, r2, h2 = n["h1"], n["r1"], n["r2"], n["h2"]
    wait_ready(h1, r1, r2, h2)
    assert output_of(h1, "send 10.2.0.2 far away") == "Sent 28 bytes\n"
    h2.expect("Received test packet: Src: 10.0.0.1, Dst: 10.2.0.2, TTL:  29, Data:  far away\n")
    assert output_of(h2, "send 10.0.0.1 and back") == "Sent 28 bytes\n"
    h1.expect("Received test packet: Src: 10.2.0.2, Dst: 10.0.0.1, TTL:  29, Data:  and back\n")
    assert table(r1, "lr") == (
        LR_HEADER,
        {
            "L  10.0.0.0/24  LOCAL:if0    0\n",
            "L  10.1.0.0/24  LOCAL:if1    0\n",
            "S  10.2.0.0/24   10.1.0.2    0\n",
        },
    )


def test_router_failures_drop_the_packet_and_log(net):
    n = net(CHAIN_TWO_ROUTERS, log_level="info")
    h1, r1, r2, h2 = n["h1"], n["r1"], n["r2"], n["h2"]
    wait_ready(h1, r1, r2, h2)

    # r1 has no route for it: the host cannot tell, the router logs the drop.
    assert output_of(h1, "send 192.0.2.1 lost") == "Sent 24 bytes\n"
    r1.expect_err(
        "Dropping packet, could not forward to 192.0.2.1, reason: "
        "No match found in forwarding table"
    )

    # r2's outgoing interface towards h2 is down: lost with the link's line only.
    output_of(r2, "down if1")
    assert output_of(h1, "send 10.2.0.2 blocked") == "Sent 27 bytes\n"
    r2.expect_err("Interface is down, dropping packet")
    output_of(r2, "up if1")
    output_of(h1, "send 10.2.0.2 open again")
    h2.expect("Data:  open again\n")
    assert "blocked" not in h2.stdout()


def test_route_resolution_errors_on_the_sender(net):
    topology = {
        "h1": {
            "ifs": [("if0", "10.0.0.1/24", "a")],
            "routes": [("0.0.0.0/0", "172.16.0.1"), ("192.0.2.0/24", "10.0.0.1")],
        },
        "h2": {"ifs": [("if0", "10.0.0.2/24", "a")]},
    }
    n = net(topology, log_level="info")
    h1 = n["h1"]
    wait_ready(h1)
    # The default route's next hop is reached only through the default route itself.
    assert output_of(h1, "send 198.51.100.1 x") == (
        "Sent 0 bytes\nError during send:   Maximum recursion depth exceeded in lookup\n"
    )
    # A route to the node's own address: the packet comes back to it until its TTL is spent.
    assert output_of(h1, "send 192.0.2.5 loop") == "Sent 24 bytes\n"
    h1.expect_err("Dropping packet with 0 TTL")
