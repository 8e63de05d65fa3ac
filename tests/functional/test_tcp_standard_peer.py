"""The node, without a `tcp` line, against a neighbour that sends what a standard TCP sends:
options (answered in the standard profile), PSH, RST, FIN+ACK that acknowledges our FIN, window
probes without data."""

import struct

import pytest

from tcp_helpers import socket_rows, state_of, wait_state
from tcp_wire import ACK, FIN_ACK, SYN, SYN_ACK, tcp_checksum, tcp_options
from test_tcp_raw_peer import PEER_ISN, h1_and_peer, handshake  # noqa: F401 (fixture)

PSH, RST = 0x08, 0x04
# MSS 1460, SACK permitted, timestamps, window scale 7: what a kernel's SYN carries.
KERNEL_SYN_OPTIONS = (b"\x02\x04\x05\xb4" + b"\x04\x02" + b"\x08\x0a" + b"\0\0\0\1" + b"\0\0\0\0"
                      + b"\x01" + b"\x03\x03\x07")


def segment_with_options(src, dst, sport, dport, seq, ack, flags, options, payload=b"",
                         bad_checksum=False):
    assert len(options) % 4 == 0
    offset = (20 + len(options)) // 4 << 4
    header = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, offset, flags, 65535, 0, 0)
    csum = tcp_checksum(src, dst, header + options + payload) ^ (0x5555 if bad_checksum else 0)
    return header[:16] + struct.pack("!H", csum) + header[18:] + options + payload


def accept(h1, peer, flags=SYN, options=KERNEL_SYN_OPTIONS, listen=True):
    """A client SYN (with options) to `a 9999` and the final ACK; returns the node's ISN."""
    if listen:
        assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    peer.send_raw_tcp(segment_with_options("10.0.0.2", "10.0.0.1", 40000, 9999, PEER_ISN, 0,
                                           flags, options))
    syn_ack = peer.expect(lambda s: s.flags == SYN_ACK)
    assert syn_ack.ack == PEER_ISN + 1 and syn_ack.checksum_ok()
    peer.send(40000, 9999, PEER_ISN + 1, syn_ack.seq + 1, ACK)
    h1.expect("New connection on socket 0 => created new socket 1\n")
    return syn_ack.seq


def test_syn_with_options_is_accepted_and_a_bad_checksum_over_them_is_not(h1_and_peer):
    h1, peer = h1_and_peer[:2]
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    peer.send_raw_tcp(segment_with_options("10.0.0.2", "10.0.0.1", 40001, 9999, 1, 0, SYN,
                                           KERNEL_SYN_OPTIONS, bad_checksum=True))
    with pytest.raises(AssertionError):
        peer.expect(lambda s: s.flags == SYN_ACK, timeout=1)
    # ECN bits (ECE, CWR) beside SYN do not change what it is.
    isn = accept(h1, peer, flags=SYN | 0xC0, listen=False)
    # Data with options and PSH: taken, acknowledged.
    peer.send_raw_tcp(segment_with_options("10.0.0.2", "10.0.0.1", 40000, 9999, PEER_ISN + 1,
                                           isn + 1, ACK | PSH, b"\x01\x01\x01\x01", b"hello"))
    assert peer.expect(lambda s: s.ack == PEER_ISN + 6).flags == ACK
    assert h1.run("r 1 10", "\n") == "Read 5 bytes: hello\n"


def test_fin_with_psh_and_data_takes_the_data_then_the_fin(h1_and_peer):
    h1, peer = h1_and_peer[:2]
    isn = accept(h1, peer)
    peer.send(40000, 9999, PEER_ISN + 1, isn + 1, FIN_ACK | PSH, payload=b"bye")
    fin_ack = peer.expect(lambda s: s.ack == PEER_ISN + 5)
    assert (fin_ack.flags, fin_ack.seq) == (ACK, isn + 1)
    assert state_of(h1, 1) == "CLOSE_WAIT"
    mark = h1.cmd("r 1 10 y")
    assert h1.expect("EOF\n", start=mark) == "Read 3 bytes: bye\nreading error: EOF\n"


def test_kernel_style_close_from_the_node(h1_and_peer):
    # The peer answers our FIN with one FIN+ACK that also acknowledges it (as a kernel does
    # when its application closes at once): time-wait at once, and our last ACK carries the
    # sequence number after our FIN.
    h1, peer = h1_and_peer[:2]
    isn = accept(h1, peer)
    mark = h1.cmd("cl 1")
    fin = peer.expect(lambda s: s.flags == FIN_ACK)
    assert (fin.seq, fin.ack) == (isn + 1, PEER_ISN + 1)
    peer.send(40000, 9999, PEER_ISN + 1, isn + 2, FIN_ACK)
    last = peer.expect(lambda s: s.flags == ACK)
    assert (last.seq, last.ack) == (isn + 2, PEER_ISN + 2)
    assert state_of(h1, 1) == "TIME_WAIT"
    assert "trying attempt" not in h1.stdout(mark)


def test_kernel_style_close_from_the_peer(h1_and_peer):
    # The peer's final ACK in LAST_ACK carries our FIN's number plus one.
    h1, peer = h1_and_peer[:2]
    isn = accept(h1, peer)
    peer.send(40000, 9999, PEER_ISN + 1, isn + 1, FIN_ACK)
    peer.expect(lambda s: s.flags == ACK and s.ack == PEER_ISN + 2)
    mark = h1.cmd("cl 1")
    fin = peer.expect(lambda s: s.flags == FIN_ACK)
    peer.send(40000, 9999, PEER_ISN + 2, fin.seq + 1, ACK)
    assert h1.expect("v_shutdown() returned 0\n> ", start=mark)
    wait_state(h1, 1, None, timeout=3)


def test_reset_ends_the_connection_and_a_waiting_read(h1_and_peer):
    h1, peer = h1_and_peer[:2]
    isn = accept(h1, peer)
    # Out of the window: ignored, the connection goes on.
    peer.send(40000, 9999, PEER_ISN + 100000, isn + 1, RST)
    peer.send(40000, 9999, PEER_ISN + 1, isn + 1, ACK, payload=b"abc")
    assert h1.run("r 1 5", "\n") == "Read 3 bytes: abc\n"
    mark = h1.cmd("r 1 5")
    peer.send(40000, 9999, PEER_ISN + 4, isn + 1, RST | ACK)
    assert h1.expect("\n", start=mark, timeout=3) == "VRead error: connection reset\n"
    wait_state(h1, 1, None, timeout=3)


def test_connect_refused_by_reset_reports_at_once(h1_and_peer):
    h1, peer = h1_and_peer[:2]
    mark = h1.cmd("c 10.0.0.2 80")
    syn = peer.expect(lambda s: s.flags == SYN)
    peer.send(80, syn.sport, 0, syn.seq + 1, RST | ACK)
    assert h1.expect("\n", start=mark, timeout=2) == "VConnect error: connection refused\n"
    assert socket_rows(h1) == []


def test_window_probe_without_data_is_answered(h1_and_peer):
    h1, peer = h1_and_peer[:2]
    isn = accept(h1, peer)
    peer.send(40000, 9999, PEER_ISN + 1, isn + 1, ACK, payload=b"x")
    peer.expect(lambda s: s.ack == PEER_ISN + 2)
    # A kernel probes a closed window with an empty segment one below the next byte.
    peer.send(40000, 9999, PEER_ISN + 1, isn + 1, ACK)
    answer = peer.expect(lambda s: s.flags == ACK)
    # The window of the standard profile's 1 MiB ring, one byte unread, scaled by 2^5.
    assert (answer.ack, answer.window) == (PEER_ISN + 2, ((1 << 20) - 1) >> 5)


def test_written_data_leaves_however_the_window_opened(h1_and_peer):
    h1, peer = h1_and_peer[:2]
    mark = h1.cmd("c 10.0.0.2 80")
    syn = peer.expect(lambda s: s.flags == SYN)
    port, isn = syn.sport, syn.seq
    peer.send(80, port, PEER_ISN, isn + 1, SYN_ACK, window=2000)
    assert h1.expect("\n", start=mark) == "Created new socket with ID 0\n"
    h1.run("s 0 " + "a" * 3000, "Wrote 3000 bytes\n")
    first = [peer.expect(lambda s: s.payload) for _ in range(2)]
    assert [len(s.payload) for s in first] == [1360, 640]
    peer.send(80, port, PEER_ISN + 1, isn + 1 + 2000, ACK)
    assert len(peer.expect(lambda s: s.payload).payload) == 1000
    peer.send(80, port, PEER_ISN + 1, isn + 1 + 3000, ACK)
    h1.run("s 0 " + "b" * 4000, "Wrote 4000 bytes\n")
    got = b""
    while len(got) < 4000:
        got += peer.expect(lambda s: s.payload).payload
    assert got == b"b" * 4000


def test_syn_ack_to_a_standard_stack_announces_mss_1360_and_keeps_to_the_peers(h1_and_peer):
    h1, peer = h1_and_peer[:2]
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    # A SYN announcing MSS 536 (with padding before it, as stacks may send).
    peer.send_raw_tcp(segment_with_options("10.0.0.2", "10.0.0.1", 40000, 9999, PEER_ISN, 0, SYN,
                                           b"\x01\x01\x02\x04\x02\x18\x00\x00"))
    syn_ack = peer.expect(lambda s: s.flags == SYN_ACK)
    assert syn_ack.offset_byte >> 4 == 6 and syn_ack.raw[20:24] == b"\x02\x04\x05\x50"
    assert syn_ack.checksum_ok()
    peer.send(40000, 9999, PEER_ISN + 1, syn_ack.seq + 1, ACK)
    h1.expect("New connection on socket 0 => created new socket 1\n")
    h1.run("s 1 " + "x" * 1200, "Wrote 1200 bytes\n")
    first = peer.expect(lambda s: len(s.payload) > 0)
    # The segments the node starts keep their 20-byte header; none is longer than the peer takes.
    assert first.offset_byte >> 4 == 5 and len(first.payload) == 536


def test_syn_ack_to_a_node_has_no_options(h1_and_peer):
    h1, peer = h1_and_peer[:2]
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    peer.send(40000, 9999, PEER_ISN, 0, SYN)
    syn_ack = peer.expect(lambda s: s.flags == SYN_ACK)
    assert syn_ack.offset_byte >> 4 == 5 and syn_ack.payload == b"" and syn_ack.ttl == 16


def test_a_standard_stack_is_answered_in_the_standard_profile(h1_and_peer):
    # Whatever the node's defaults: what the SYN offered, answered (RFC 7323, RFC 2018), TTL 64.
    h1, peer = h1_and_peer[:2]
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    peer.send_raw_tcp(segment_with_options("10.0.0.2", "10.0.0.1", 40000, 9999, PEER_ISN, 0, SYN,
                                           KERNEL_SYN_OPTIONS))
    syn_ack = peer.expect(lambda s: s.flags == SYN_ACK)
    opts = tcp_options(syn_ack)
    assert syn_ack.ttl == 64 and syn_ack.checksum_ok()
    assert opts[2] == b"\x05\x50" and opts[3] == b"\x05" and 4 in opts
    assert struct.unpack("!II", opts[8])[1] == 1  # the SYN's TSval echoed


MSS_ONLY = b"\x02\x04\x05\xb4"


@pytest.mark.parametrize("flags, payload, answer", [
    (SYN, b"", (0, PEER_ISN + 1, RST | ACK)),
    (ACK, b"", (777, 0, RST)),
    (ACK | PSH, b"data", (777, 0, RST)),
    (FIN_ACK, b"", (777, 0, RST)),
    (0x01 | PSH, b"abc", (0, PEER_ISN + 4, RST | ACK)),  # FIN without ACK: data and FIN counted
])
def test_standard_stack_gets_a_reset_where_nothing_listens(h1_and_peer, flags, payload, answer):
    h1, peer = h1_and_peer[:2]
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"  # the node is up
    peer.send_raw_tcp(segment_with_options("10.0.0.2", "10.0.0.1", 40000, 9998, PEER_ISN, 777,
                                           flags, MSS_ONLY, payload))
    rst = peer.expect(lambda s: s.flags & RST)
    assert (rst.seq, rst.ack, rst.flags) == answer
    assert (rst.sport, rst.dport, rst.offset_byte >> 4) == (9998, 40000, 5) and rst.checksum_ok()


def test_no_reset_for_a_reset_or_for_a_node(h1_and_peer):
    h1, peer = h1_and_peer[:2]
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    # A reset, and a node's segments (no options), to a closed port and to a listener: nothing.
    peer.send_raw_tcp(segment_with_options("10.0.0.2", "10.0.0.1", 40001, 9998, 5, 6, RST | ACK,
                                           MSS_ONLY))
    peer.send(40002, 9998, PEER_ISN, 0, SYN)
    peer.send(40003, 9999, PEER_ISN, 1, ACK)
    # A standard stack's ACK to the listener's port that no connection has: reset.
    peer.send_raw_tcp(segment_with_options("10.0.0.2", "10.0.0.1", 40004, 9999, PEER_ISN, 888,
                                           ACK, MSS_ONLY))
    first = peer.expect()
    assert (first.dport, first.flags, first.seq) == (40004, RST, 888)
