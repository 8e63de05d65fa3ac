"""Two hosts on one link: test packets, listings, interfaces going down and up."""

from conftest import TWO_HOSTS, udp_endpoint
from test_startup import COMMANDS
from iphelpers import LI_HEADER, LN_HEADER, LR_HEADER, output_of, table, wait_ready

NEIGHBOR = "%4s %12s %16s\n"
HELLO_AT_H2 = "Received test packet: Src: 10.0.0.1, Dst: 10.0.0.2, TTL:  31, Data:  hello world\n"


def test_test_packets_cross_the_link_both_ways(net):
    n = net(TWO_HOSTS)
    h1, h2 = n["h1"], n["h2"]
    wait_ready(h1, h2)

    assert output_of(h1, "send 10.0.0.2 hello world") == "Sent 31 bytes\n"
    h2.expect(HELLO_AT_H2)

    # Runs of blanks inside the message survive; the count is the whole packet.
    assert output_of(h2, "send 10.0.0.1 a  b   c") == "Sent 28 bytes\n"
    h1.expect("Received test packet: Src: 10.0.0.2, Dst: 10.0.0.1, TTL:  31, Data:  a  b   c\n")


def test_send_to_own_address_prints_the_packet_before_the_count(net):
    h1 = net(TWO_HOSTS)["h1"]
    wait_ready(h1)
    assert output_of(h1, "send 10.0.0.1 me") == (
        "Received test packet: Src: 10.0.0.1, Dst: 10.0.0.1, TTL:  31, Data:  me\n"
        "Sent 22 bytes\n"
    )
    output_of(h1, "down if0")
    assert output_of(h1, "send 10.0.0.1 me") == (
        "Sent 0 bytes\n"
        "Error during send:   Could not send packet to local IP 10.0.0.1:  interface if0 is down\n"
    )
    output_of(h1, "up if0")
    assert output_of(h1, "send 10.0.0.1 again").startswith("Received test packet:")


def test_send_errors_and_usage(net):
    h1 = net(TWO_HOSTS)["h1"]
    wait_ready(h1)
    cases = {
        "send 192.168.1.1 nowhere": "Sent 0 bytes\n"
        "Error during send:   No match found in forwarding table\n",
        "send 10.0.0.2": "Usage:  send <dest ip> <message>\n",
        "send": "Usage:  send <dest ip> <message>\n",
        "send h2 hi": "Invalid address:  h2\n",
        "send 10.0.0.256 hi": "Invalid address:  10.0.0.256\n",
        # IPv6 text parses but no IPv4 route holds it.
        "send ::1 hi": "Sent 0 bytes\nError during send:   No match found in forwarding table\n",
        # On the link, but not a configured neighbour.
        "send 10.0.0.9 hi": "Sent 0 bytes\nError during send:   "
        "Destination VIP 10.0.0.9 is not a known neighbor, cannot find UDP address\n",
        "up": "Usage:  up <interface name>\n",
        "down": "Usage:  down <interface name>\n",
        "up if9": "",
        "down if9": "",
    }
    for line, want in cases.items():
        assert output_of(h1, line) == want, line


def test_help_lists_every_command_in_order(net):
    h1 = net(TWO_HOSTS)["h1"]
    wait_ready(h1)
    assert output_of(h1, "help") == COMMANDS


def test_listings(net, tmp_path):
    topology = {
        "h1": {
            "ifs": [("if0", "10.0.0.1/24", "a"), ("longname0", "10.1.0.1/24", "b")],
            "routes": [("0.0.0.0/0", "10.0.0.2"), ("192.168.7.1/24", "10.1.0.2")],
        },
        "h2": {"ifs": [("if0", "10.0.0.2/24", "a")]},
        "h3": {"ifs": [("if0", "10.1.0.2/24", "b")]},
        "h4": {"ifs": [("if0", "10.1.0.3/24", "b")]},
    }
    n = net(topology)
    h1 = n["h1"]
    wait_ready(h1)
    port = {name: udp_endpoint(tmp_path / f"{name}.lnx", "if0")[1] for name in ("h2", "h3", "h4")}

    assert output_of(h1, "li extra words") == (
        LI_HEADER + " if0  10.0.0.1/24   up\n" + "longname0  10.1.0.1/24   up\n"
    )
    assert table(h1, "ln") == (
        LN_HEADER,
        {
            NEIGHBOR % ("if0", "10.0.0.2", f"127.0.0.1:{port['h2']}"),
            NEIGHBOR % ("longname0", "10.1.0.2", f"127.0.0.1:{port['h3']}"),
            NEIGHBOR % ("longname0", "10.1.0.3", f"127.0.0.1:{port['h4']}"),
        },
    )
    routes = (
        LR_HEADER,
        {
            "L  10.0.0.0/24  LOCAL:if0    0\n",
            "L  10.1.0.0/24 LOCAL:longname0    0\n",
            "S    0.0.0.0/0   10.0.0.2    0\n",
            # A static prefix is listed as written, host bits included.
            "S 192.168.7.1/24   10.1.0.2    0\n",
        },
    )
    assert table(h1, "lr") == routes

    output_of(h1, "down longname0")
    assert output_of(h1, "li") == (
        LI_HEADER + " if0  10.0.0.1/24   up\n" + "longname0  10.1.0.1/24 down\n"
    )
    only_if0 = {NEIGHBOR % ("if0", "10.0.0.2", f"127.0.0.1:{port['h2']}")}
    assert table(h1, "ln x") == (LN_HEADER, only_if0)
    # A down interface keeps its local route.
    assert table(h1, "lr x") == routes
    output_of(h1, "up longname0")
    assert len(table(h1, "ln")[1]) == 3


def test_down_and_up_on_each_end(net):
    n = net(TWO_HOSTS, log_level="info")
    h1, h2 = n["h1"], n["h2"]
    wait_ready(h1, h2)

    # The receiving end down: its reader drops what arrives, the sender cannot tell.
    err_mark = len(h2.err.data)
    output_of(h2, "down if0")
    assert output_of(h1, "send 10.0.0.2 lost") == "Sent 24 bytes\n"
    h2.expect_err("Dropping packet on disabled link", start=err_mark)
    h2.expect_err("interface=if0", start=err_mark)
    assert output_of(h2, "ln") == LN_HEADER
    output_of(h2, "up if0")
    out_mark = h2.mark()
    assert output_of(h1, "send 10.0.0.2 found") == "Sent 25 bytes\n"
    h2.expect("Data:  found\n", start=out_mark)
    assert "lost" not in h2.stdout()

    # The sending end down: nothing leaves, and that is not an error.
    err_mark = len(h1.err.data)
    output_of(h1, "down if0")
    assert output_of(h1, "li") == LI_HEADER + " if0  10.0.0.1/24 down\n"
    assert output_of(h1, "send 10.0.0.2 dropped") == "Sent 0 bytes\n"
    h1.expect_err("Interface is down, dropping packet", start=err_mark)
    output_of(h1, "up if0")
    assert output_of(h1, "li") == LI_HEADER + " if0  10.0.0.1/24   up\n"
    assert output_of(h1, "send 10.0.0.2 back") == "Sent 24 bytes\n"
    h2.expect("Data:  back\n")
    assert "dropped" not in h2.stdout()
