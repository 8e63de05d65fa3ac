"""The node against a neighbour that the test plays by hand, checking the bytes on the wire."""

import time

import pytest

from conftest import build_net, udp_endpoint
from tcp_helpers import read_exact, socket_rows, state_of, wait_state
from tcp_wire import ACK, FIN_ACK, SYN, SYN_ACK, RawPeer

TOPOLOGY = {
    "h1": {"ifs": [("if0", "10.0.0.1/24", "a")]},
    "peer": {"ifs": [("if0", "10.0.0.2/24", "a")]},
}
PEER_ISN = 5000


@pytest.fixture
def h1_and_peer(tmp_path, launch):
    paths = build_net(tmp_path, TOPOLOGY)
    peer = RawPeer(udp_endpoint(paths["peer"], "if0"), udp_endpoint(paths["h1"], "if0"),
                   "10.0.0.2", "10.0.0.1")
    h1 = launch(paths["h1"], name="h1")
    yield h1, peer
    peer.close()


def handshake(h1, peer):
    """c from the node; the peer answers the SYN. Returns (SYN, node's ISN)."""
    mark = h1.cmd("c 10.0.0.2 80")
    syn = peer.expect(lambda s: s.flags == SYN)
    isn = syn.seq
    peer.send(80, syn.sport, PEER_ISN, isn + 1, SYN_ACK)
    ack = peer.expect(lambda s: s.flags == ACK)
    assert (ack.seq, ack.ack, ack.payload) == (isn + 1, PEER_ISN + 1, b"")
    assert ack.checksum_ok()
    assert h1.expect("\n", start=mark) == "Created new socket with ID 0\n"
    return syn, isn


def test_syn_bytes_handshake_and_data_on_the_wire(h1_and_peer):
    h1, peer = h1_and_peer
    syn, isn = handshake(h1, peer)
    # The SYN as sent: 20-byte header, no options, TTL 16.
    assert (syn.src, syn.dst, syn.ttl) == ("10.0.0.1", "10.0.0.2", 16)
    assert syn.dport == 80 and 1024 <= syn.sport <= 65535
    assert (syn.ack, syn.offset_byte, syn.window, syn.urgent, syn.payload) == \
        (0, 0x50, 65535, 0, b"")
    assert syn.checksum_ok()
    port = syn.sport
    assert socket_rows(h1) == [(0, "10.0.0.1", port, "10.0.0.2", 80, "ESTABLISHED")]

    # A repeated SYN+ACK is answered with the current acknowledgement.
    peer.send(80, port, PEER_ISN, isn + 1, SYN_ACK)
    reack = peer.expect(lambda s: s.flags == ACK)
    assert (reack.seq, reack.ack) == (isn + 1, PEER_ISN + 1)

    h1.run("s 0 hi", "Wrote 2 bytes\n")
    data = peer.expect(lambda s: s.payload)
    assert (data.seq, data.ack, data.flags, data.payload) == (isn + 1, PEER_ISN + 1, ACK, b"hi")
    assert data.checksum_ok()

    # Bytes with a wrong checksum are dropped before anything looks at them.
    peer.send(80, port, PEER_ISN + 1, isn + 3, ACK, payload=b"XXXX", bad_checksum=True)
    # Too short for a TCP header: dropped, the node carries on.
    peer.send_raw_tcp(b"\x00\x50" * 5)
    peer.send(80, port, PEER_ISN + 1, isn + 3, ACK, payload=b"abc")
    ack = peer.expect(lambda s: s.flags == ACK and not s.payload and s.ack != PEER_ISN + 1)
    assert ack.ack == PEER_ISN + 4
    assert h1.run("r 0 10", "\n") == "Read 3 bytes: abc\n"


def test_initial_sequence_numbers_are_not_a_bare_clock(h1_and_peer):
    h1, peer = h1_and_peer
    started = time.monotonic()
    first, isn1 = handshake(h1, peer)
    mark = h1.cmd("c 10.0.0.2 80")
    second = peer.expect(lambda s: s.flags == SYN and s.sport != first.sport)
    peer.send(80, second.sport, PEER_ISN, (second.seq + 1) % 2**32, SYN_ACK)
    assert h1.expect("\n", start=mark) == "Created new socket with ID 1\n"
    # A clock alone (one tick every 4 microseconds) would put the two no further apart than the
    # ticks that passed; the keyed hash of each connection's ports puts them anywhere (a false
    # alarm about once in 2^32 / (2 * ticks)).
    ticks = int((time.monotonic() - started) / 4e-6) + 1000
    gap = (second.seq - isn1) % 2**32
    assert ticks < gap < 2**32 - ticks, (isn1, second.seq, ticks)


def test_fin_taken_only_in_order_then_passive_close(h1_and_peer):
    h1, peer = h1_and_peer
    syn, isn = handshake(h1, peer)
    port = syn.sport
    peer.send(80, port, PEER_ISN + 1, isn + 1, ACK, payload=b"abc")
    assert peer.expect(lambda s: s.flags == ACK and s.ack == PEER_ISN + 4)

    # A FIN beyond the next expected byte (bytes before it missing) is ignored...
    peer.send(80, port, PEER_ISN + 10, isn + 1, FIN_ACK)
    # ...which the data behind it confirms: it is taken in order and acknowledged alone.
    peer.send(80, port, PEER_ISN + 4, isn + 1, ACK, payload=b"d")
    assert peer.expect(lambda s: s.ack == PEER_ISN + 5).flags == ACK
    assert state_of(h1, 0) == "ESTABLISHED"

    peer.send(80, port, PEER_ISN + 5, isn + 1, FIN_ACK)
    fin_ack = peer.expect(lambda s: s.ack == PEER_ISN + 6)
    assert (fin_ack.flags, fin_ack.seq) == (ACK, isn + 1)
    assert state_of(h1, 0) == "CLOSE_WAIT"
    mark = h1.cmd("r 0 10 y")
    assert h1.expect("EOF\n", start=mark) == "Read 4 bytes: abcd\nreading error: EOF\n"

    # The application closes: FIN+ACK from LAST_ACK, closed on the peer's ACK.
    mark = h1.cmd("sd 0")
    fin = peer.expect(lambda s: s.flags == FIN_ACK)
    assert (fin.seq, fin.ack) == (isn + 1, PEER_ISN + 5)
    assert state_of(h1, 0) == "LAST_ACK"
    mark = h1.mark()
    peer.send(80, port, PEER_ISN + 5, isn + 2, ACK)
    assert h1.expect("v_shutdown() returned 0\n> ", start=mark) == "v_shutdown() returned 0\n> "
    wait_state(h1, 0, None, timeout=3)


def test_half_open_accept_is_listed_and_removed_by_cl(h1_and_peer):
    h1, peer = h1_and_peer
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    peer.send(40000, 9999, 777, 0, SYN_ACK)  # not a SYN: no client is queued
    peer.send(40000, 9999, 777, 0, SYN)
    syn_ack = peer.expect(lambda s: s.flags == SYN_ACK)
    assert (syn_ack.sport, syn_ack.dport, syn_ack.ack, syn_ack.window) == (9999, 40000, 778, 65535)
    assert syn_ack.checksum_ok()
    assert socket_rows(h1)[1] == (1, "10.0.0.1", 9999, "10.0.0.2", 40000, "SYN_RECEIVED")
    mark = h1.cmd("cl 1")
    assert socket_rows(h1) == [(0, "0.0.0.0", 9999, "0.0.0.0", 0, "LISTEN")]
    assert h1.stdout(mark).startswith("SID ")  # cl printed nothing


def test_data_behind_a_lost_handshake_ack_is_kept(h1_and_peer):
    # The client's last handshake ACK is lost; it is established and sends a burst of data at
    # once. The first data segment completes the accept; none of the data may be dropped.
    h1, peer = h1_and_peer
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    peer.send(40000, 9999, 777, 0, SYN)
    syn_ack = peer.expect(lambda s: s.flags == SYN_ACK)
    chunks = [bytes([ord("a") + i % 26]) * 100 for i in range(20)]
    for i, chunk in enumerate(chunks):
        peer.send(40000, 9999, 778 + 100 * i, syn_ack.seq + 1, ACK, payload=chunk)
    # Without any retransmission the node acknowledges every byte.
    peer.expect(lambda s: s.flags == ACK and s.ack == 778 + 2000)
    assert read_exact(h1, 1, 2000) == b"".join(chunks).decode()


@pytest.mark.slow
def test_a_peer_that_answers_but_never_completes_times_out(h1_and_peer):
    # Every SYN is answered, but with a SYN+ACK for another SYN: the port is there, so the
    # connect that gives up says it timed out, not that the port does not exist.
    h1, peer = h1_and_peer
    mark = h1.cmd("c 10.0.0.2 80")
    for _ in range(4):
        syn = peer.expect(lambda s: s.flags == SYN, timeout=15)
        peer.send(80, syn.sport, PEER_ISN, syn.seq + 7, SYN_ACK)
    assert h1.expect("\n", start=mark, timeout=15) == "VConnect error: connection timed out\n"
    assert socket_rows(h1) == []
