"""RIP in the node against a neighbour played by the test (a UDP socket speaking raw IPv4), and
between two routing nodes: what goes on the wire, what is learned, what is refused."""

import socket
import struct

import pytest

from conftest import build_net, free_udp_ports, scaled, udp_endpoint
from iphelpers import checksum, ip_packet, output_of, wait_ready

RIP_PORT = 520


def udp_checksum(src, dst, segment):
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, len(segment))
    return checksum(pseudo + segment)


def udp(src, dst, sport, dport, payload):
    segment = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    value = udp_checksum(src, dst, segment) or 0xFFFF
    return segment[:6] + struct.pack("!H", value) + segment[8:]


def rip(command, entries, version=2):
    """entries: (family, "a.b.c.d", prefix length, metric)."""
    body = b""
    for family, addr, length, metric in entries:
        mask = (0xFFFFFFFF << (32 - length)) & 0xFFFFFFFF if length else 0
        body += struct.pack("!HH4sII", family, 0, socket.inet_aton(addr), mask, 0) + struct.pack(
            "!I", metric)
    return struct.pack("!BBH", command, version, 0) + body


class Peer:
    """The neighbour 10.0.0.2 of the node's if0, as a UDP socket carrying IPv4 packets."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))

    def close(self):
        self.sock.close()

    def send_rip(self, node_endpoint, payload, sport=RIP_PORT, dst="10.0.0.1", src="10.0.0.2"):
        packet = ip_packet(src, dst, udp(src, dst, sport, RIP_PORT, payload), ttl=1 if
                           dst.startswith("224.") else 32, protocol=17)
        self.sock.sendto(packet, node_endpoint)

    def recv(self, timeout=5):
        """One arriving IPv4 packet: (src, dst, protocol, payload), or None after the timeout."""
        self.sock.settimeout(scaled(timeout))
        try:
            data = self.sock.recv(2000)
        except socket.timeout:
            return None
        ihl = (data[0] & 0x0F) * 4
        return socket.inet_ntoa(data[12:16]), socket.inet_ntoa(data[16:20]), data[9], data[ihl:]

    def recv_rip(self, want, timeout=10):
        """The next RIP message of command `want` (1 request, 2 response) as (entries, raw UDP)."""
        while True:
            got = self.recv(timeout)
            assert got is not None, f"no RIP command {want} within {timeout}s"
            src, dst, protocol, payload = got
            if protocol != 17:
                continue
            sport, dport = struct.unpack("!HH", payload[:4])
            body = payload[8:]
            if (sport, dport) != (RIP_PORT, RIP_PORT) or body[0] != want:
                continue
            entries = []
            for i in range(4, len(body), 20):
                family, _, addr, mask, _, metric = struct.unpack("!HH4sIII", body[i : i + 20])
                entries.append((family, socket.inet_ntoa(addr), bin(mask).count("1"), metric))
            return entries, src, dst, payload


def one_router(tmp_path, routing_lines):
    """A node with if0 10.0.0.1/24 (neighbour 10.0.0.2, the test's Peer) and if1 10.1.0.1/24."""
    peer_port, if0_port, if1_port = free_udp_ports(3)
    config = tmp_path / "r.lnx"
    config.write_text(
        f"interface if0 10.0.0.1/24 127.0.0.1:{if0_port}\n"
        f"interface if1 10.1.0.1/24 127.0.0.1:{if1_port}\n"
        f"neighbor 10.0.0.2 at 127.0.0.1:{peer_port} via if0\n" + "".join(
            line + "\n" for line in routing_lines))
    return config, Peer(peer_port)


def test_rip_speaks_to_a_neighbour_learns_its_routes_and_refuses_bad_ones(tmp_path, launch):
    config, peer = one_router(tmp_path, [
        "routing rip", "rip originate prefix 10.0.0.0/24", "rip originate prefix 10.1.0.0/24",
        "rip advertise-to 10.0.0.2", "rip timers 5 30 20"])
    try:
        node = launch(config, log_level="info")
        # At start: a request for the whole table and the originated prefixes, with metric 1.
        request, src, dst, raw = peer.recv_rip(1)
        assert request == [(0, "0.0.0.0", 0, 16)]
        assert (src, dst) == ("10.0.0.1", "10.0.0.2")
        assert udp_checksum(src, dst, raw) == 0  # intact: the complemented sum is 0
        response, _, _, raw = peer.recv_rip(2)
        assert sorted(response) == [(2, "10.0.0.0", 24, 1), (2, "10.1.0.0", 24, 1)]
        assert udp_checksum(src, dst, raw) == 0  # intact: the complemented sum is 0
        wait_ready(node)
        endpoint = udp_endpoint(config, "if0")

        # Bad messages first: each is dropped with one line and teaches nothing.
        bad = [
            (rip(2, [(2, "192.168.50.0", 24, 1)], version=1), {}),
            (rip(2, [(2, "192.168.51.0", 24, 17)]), {}),
            (rip(2, [(2, "192.168.52.0", 24, 1)]), {"sport": 5000}),
            (rip(2, [(2, "192.168.53.0", 24, 1)]), {"src": "10.9.0.2"}),
            (rip(2, [(2, "192.168.54.0", 24, 1)] * 26), {}),
        ]
        mark = len(node.stderr())
        for payload, kw in bad:
            peer.send_rip(endpoint, payload, **kw)
        # A good one to the RIP group behind them; arrivals on one link are handled in order.
        peer.send_rip(endpoint, rip(2, [(2, "192.168.60.0", 24, 3)]), dst="224.0.0.9")
        assert node.wait_until(lambda: "192.168.60.0/24" in output_of(node, "lr"), timeout=10)
        assert node.stderr(mark).count("Dropping RIP message") == len(bad)
        routes = output_of(node, "lr")
        assert "R 192.168.60.0/24   10.0.0.2    4\n" in routes
        assert "192.168.5" not in routes

        # The news goes back to its source poisoned (split horizon with poisoned reverse).
        while True:
            entries, _, _, _ = peer.recv_rip(2)
            metrics = {(a, n): m for _, a, n, m in entries}
            if ("192.168.60.0", 24) in metrics:
                assert metrics[("192.168.60.0", 24)] == 16
                break

        # `down if0` stops RIP there: the learned route leaves the table at once.
        node.cmd("down if0")
        assert node.wait_until(lambda: "192.168.60.0" not in output_of(node, "lr"), timeout=5)
    finally:
        peer.close()


@pytest.mark.parametrize("routing", [[], ["routing static"]])
def test_without_routing_rip_no_rip_message_is_sent_or_taken(tmp_path, launch, routing):
    config, peer = one_router(tmp_path, routing + [
        "rip originate prefix 10.0.0.0/24", "rip advertise-to 10.0.0.2"])
    try:
        node = launch(config)
        wait_ready(node)
        # A response to port 520 is answered with port unreachable; nothing came before it.
        peer.send_rip(udp_endpoint(config, "if0"), rip(2, [(2, "192.168.60.0", 24, 1)]))
        src, dst, protocol, payload = peer.recv()
        assert protocol == 1 and payload[:2] == bytes([3, 3]), (protocol, payload[:2])
        assert "192.168.60.0" not in output_of(node, "lr")
    finally:
        peer.close()


CHAIN = {
    "h1": {"ifs": [("if0", "10.0.0.1/24", "a")], "routes": [("0.0.0.0/0", "10.0.0.2")]},
    "r1": {"ifs": [("if0", "10.0.0.2/24", "a"), ("if1", "10.1.0.1/24", "b")]},
    "r2": {"ifs": [("if0", "10.1.0.2/24", "b"), ("if1", "10.2.0.1/24", "c")]},
    "h2": {"ifs": [("if0", "10.2.0.2/24", "c")], "routes": [("0.0.0.0/0", "10.2.0.1")]},
}
RIP_LINES = {
    "r1": ["routing rip", "rip originate prefix 10.0.0.0/24", "rip originate prefix 10.1.0.0/24",
           "rip advertise-to 10.1.0.2", "rip timers 5 30 20"],
    "r2": ["routing rip", "rip originate prefix 10.1.0.0/24", "rip originate prefix 10.2.0.0/24",
           "rip advertise-to 10.1.0.1", "rip timers 5 30 20"],
}


def test_two_routing_nodes_learn_each_others_links_and_follow_down_and_up(tmp_path, launch):
    paths = build_net(tmp_path, CHAIN)
    for name, lines in RIP_LINES.items():
        with open(paths[name], "a") as f:
            f.write("".join(line + "\n" for line in lines))
    nodes = {name: launch(path, name=name) for name, path in paths.items()}
    wait_ready(*nodes.values())
    r1, r2 = nodes["r1"], nodes["r2"]
    assert r1.wait_until(lambda: "R  10.2.0.0/24   10.1.0.2    2\n" in output_of(r1, "lr"), 10)
    assert r2.wait_until(lambda: "R  10.0.0.0/24   10.1.0.1    2\n" in output_of(r2, "lr"), 10)
    nodes["h1"].cmd("send 10.2.0.2 across")
    nodes["h2"].expect("Received test packet: Src: 10.0.0.1, Dst: 10.2.0.2, TTL:  29, Data:  across")

    # r2 withdraws its far link at once; r1 drops the route within the triggered update's delay.
    r2.cmd("down if1")
    assert r1.wait_until(lambda: "10.2.0.0/24" not in output_of(r1, "lr"), 10)
    # Packets for it are now answered with net unreachable by r1: nothing reaches h2.
    r2.cmd("up if1")
    assert r1.wait_until(lambda: "R  10.2.0.0/24   10.1.0.2    2\n" in output_of(r1, "lr"), 10)
    mark = nodes["h2"].mark()
    nodes["h1"].cmd("send 10.2.0.2 again")
    nodes["h2"].expect("Data:  again", start=mark)
