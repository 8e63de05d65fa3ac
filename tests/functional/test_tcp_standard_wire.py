"""The standard profile on the wire, against a neighbour the test plays by hand: the options
of the SYN and SYN+ACK, timestamps echoed, scaled windows, SACK blocks for the holes, TTL 64;
and a node's option-less SYN answered as always."""

import struct

import pytest

from conftest import build_net, udp_endpoint
from tcp_helpers import socket_rows
from tcp_wire import ACK, SYN, SYN_ACK, RawPeer, tcp_data, tcp_options
from test_tcp_standard_peer import KERNEL_SYN_OPTIONS, segment_with_options

MSS, WS, SACK_OK, SACK, TS = 2, 3, 4, 5, 8
PEER_ISN = 5000
TOPOLOGY = {
    "h1": {"ifs": [("if0", "10.0.0.1/24", "a")], "tcp": "standard cubic"},
    "peer": {"ifs": [("if0", "10.0.0.2/24", "a")]},
}


@pytest.fixture
def standard_h1(tmp_path, launch):
    paths = build_net(tmp_path, TOPOLOGY)
    peer = RawPeer(udp_endpoint(paths["peer"], "if0"), udp_endpoint(paths["h1"], "if0"),
                   "10.0.0.2", "10.0.0.1")
    yield launch(paths["h1"], name="h1"), peer
    peer.close()


def ts_option(value, echo):
    return b"\x01\x01\x08\x0a" + struct.pack("!II", value, echo)


def test_connect_offers_options_and_data_carries_timestamps(standard_h1):
    h1, peer = standard_h1
    mark = h1.cmd("c 10.0.0.2 80")
    syn = peer.expect(lambda s: s.flags == SYN)
    opts = tcp_options(syn)
    assert syn.ttl == 64 and syn.checksum_ok() and syn.window == 65535
    assert opts[MSS] == b"\x05\x50" and opts[WS] == b"\x05" and SACK_OK in opts
    syn_ts = struct.unpack("!II", opts[TS])
    assert syn_ts[1] == 0
    # The peer scales its window by 2^7 and keeps timestamps.
    peer.send_raw_tcp(segment_with_options("10.0.0.2", "10.0.0.1", 80, syn.sport, PEER_ISN,
                                           syn.seq + 1, SYN_ACK,
                                           KERNEL_SYN_OPTIONS[:16] + b"\x01\x03\x03\x07"))
    ack = peer.expect(lambda s: s.flags == ACK)
    assert h1.expect("\n", start=mark) == "Created new socket with ID 0\n"
    assert ack.ttl == 64 and ack.offset_byte >> 4 == 8
    assert struct.unpack("!II", tcp_options(ack)[TS])[1] == 1  # the SYN+ACK's TSval echoed
    # Our window is scaled by 2^5: 1 MiB announced as 32768.
    assert ack.window == (1 << 20) >> 5
    h1.run("s 0 hello", "Wrote 5 bytes\n")
    data = peer.expect(lambda s: tcp_data(s))
    assert tcp_data(data) == b"hello" and data.checksum_ok()
    assert TS in tcp_options(data)


def test_sack_blocks_report_the_holes(standard_h1):
    h1, peer = standard_h1
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    peer.send_raw_tcp(segment_with_options("10.0.0.2", "10.0.0.1", 40000, 9999, PEER_ISN, 0, SYN,
                                           KERNEL_SYN_OPTIONS))
    syn_ack = peer.expect(lambda s: s.flags == SYN_ACK)
    opts = tcp_options(syn_ack)
    assert syn_ack.ttl == 64 and opts[WS] == b"\x05" and SACK_OK in opts and TS in opts
    assert struct.unpack("!II", opts[TS])[1] == 1  # echoes the SYN's TSval
    peer.send_raw_tcp(segment_with_options("10.0.0.2", "10.0.0.1", 40000, 9999, PEER_ISN + 1,
                                           syn_ack.seq + 1, ACK, ts_option(2, 0)))
    h1.expect("New connection on socket 0 => created new socket 1\n")
    # Bytes 100..199 and 300..399 arrive, 1..99 and 200..299 do not.
    blocks = []
    for start in (100, 300):
        peer.send_raw_tcp(segment_with_options(
            "10.0.0.2", "10.0.0.1", 40000, 9999, PEER_ISN + 1 + start, syn_ack.seq + 1, ACK,
            ts_option(3, 0), b"x" * 100))
        answer = peer.expect(lambda s: s.flags == ACK and SACK in tcp_options(s))
        assert answer.ack == PEER_ISN + 1
        blocks = tcp_options(answer)[SACK]
    base = PEER_ISN + 1
    assert blocks == [(base + 300, base + 400), (base + 100, base + 200)]


def test_a_nodes_syn_is_answered_in_the_classic_profile(standard_h1):
    h1, peer = standard_h1
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    peer.send(40000, 9999, PEER_ISN, 0, SYN)
    syn_ack = peer.expect(lambda s: s.flags == SYN_ACK)
    assert (syn_ack.offset_byte, syn_ack.ttl, syn_ack.window) == (0x50, 16, 65535)
    peer.send(40000, 9999, PEER_ISN + 1, syn_ack.seq + 1, ACK)
    h1.expect("New connection on socket 0 => created new socket 1\n")
    h1.run("s 1 hi", "Wrote 2 bytes\n")
    data = peer.expect(lambda s: s.payload)
    assert (data.offset_byte, data.ttl, data.payload) == (0x50, 16, b"hi")
    assert [r[5] for r in socket_rows(h1)] == ["LISTEN", "ESTABLISHED"]
