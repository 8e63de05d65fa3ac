"""A file receive whose sender misbehaves: resets, forged segments, a sender that goes silent,
later clients of a busy receive, a listener closed with connections nobody accepted."""

import os
import subprocess

import pytest

from tcp_helpers import socket_rows
from tcp_wire import ACK, FIN_ACK, SYN, SYN_ACK
from test_tcp_raw_peer import h1_and_peer  # noqa: F401 (the fixture: h1 and a raw neighbour)
from test_tcp_files import listener_on, start_rf

PORT = 7100
RST = 0x04
ISN = 1000
DATA = bytes(range(256)) * 40  # 10240 bytes


def connect(h1, peer, sport=40000):
    """The peer opens a connection to rf's port; returns the node's next sequence number."""
    peer.send(sport, PORT, ISN, 0, SYN)
    syn_ack = peer.expect(lambda s: s.flags == SYN_ACK and s.dport == sport)
    peer.send(sport, PORT, ISN + 1, syn_ack.seq + 1, ACK)
    return syn_ack.seq + 1


def send_data(peer, node_next, data, first=ISN + 1, sport=40000):
    for at in range(0, len(data), 1024):
        peer.send(sport, PORT, first + at, node_next, ACK, payload=data[at:at + 1024])
    peer.expect(lambda s: s.flags == ACK and s.ack == first + len(data))


def leftovers(target):
    return sorted(p.name for p in target.parent.iterdir() if p.name.startswith(target.name))


def test_a_reset_sender_commits_nothing_and_keeps_the_old_file(h1_and_peer, tmp_path):
    h1, peer = h1_and_peer
    target = tmp_path / "out"
    target.write_bytes(b"older")
    mark = start_rf(h1, target, PORT)
    node_next = connect(h1, peer)
    h1.expect("recvfile: client connected!\n", start=mark)
    send_data(peer, node_next, DATA)
    peer.send(40000, PORT, ISN + 1 + len(DATA), node_next, RST)
    assert h1.expect("Recvfile error:", start=mark).endswith("Recvfile error: connection reset\n")
    assert "recvfile done" not in h1.stdout(mark)
    assert target.read_bytes() == b"older"
    assert leftovers(target) == ["out"]
    assert h1.wait_until(lambda: not listener_on(h1, PORT), timeout=5)


def test_forged_data_resets_and_syns_leave_the_stream_exact(h1_and_peer, tmp_path):
    h1, peer = h1_and_peer
    target = tmp_path / "out"
    mark = start_rf(h1, target, PORT)
    node_next = connect(h1, peer)
    half = len(DATA) // 2
    send_data(peer, node_next, DATA[:half])
    at = ISN + 1 + half
    # In the window, with a correct checksum, but acknowledging what the node never sent.
    for forged_ack in (node_next + 5000, node_next - 70000, node_next ^ 0x80000000):
        peer.send(40000, PORT, at, forged_ack, ACK, payload=b"X" * 1024)
        challenge = peer.expect(lambda s: s.flags == ACK)
        assert (challenge.seq, challenge.ack) == (node_next, at)
    # A reset and a SYN inside the window but not at the next byte: challenged, not believed.
    peer.send(40000, PORT, at + 100, 0, RST)
    assert peer.expect(lambda s: s.flags == ACK).ack == at
    peer.send(40000, PORT, at + 200, 0, SYN)
    assert peer.expect(lambda s: s.flags == ACK).ack == at
    assert [r[5] for r in socket_rows(h1) if r[4] == 40000] == ["ESTABLISHED"]
    send_data(peer, node_next, DATA[half:], first=at)
    peer.send(40000, PORT, ISN + 1 + len(DATA), node_next, FIN_ACK)
    h1.expect(f"recvfile done:  read {len(DATA)} bytes total\n", start=mark)
    assert h1.wait_until(lambda: target.exists() and target.read_bytes() == DATA, timeout=5)


def test_a_busy_receive_refuses_later_clients(h1_and_peer, tmp_path):
    h1, peer = h1_and_peer
    mark = start_rf(h1, tmp_path / "out", PORT)
    # Two clients at once: the second one's handshake completes before rf takes the first.
    peer.send(40000, PORT, ISN, 0, SYN)
    peer.send(40001, PORT, ISN, 0, SYN)
    first = peer.expect(lambda s: s.flags == SYN_ACK and s.dport == 40000)
    second = peer.expect(lambda s: s.flags == SYN_ACK and s.dport == 40001)
    peer.send(40000, PORT, ISN + 1, first.seq + 1, ACK)
    h1.expect("recvfile: client connected!\n", start=mark)
    peer.send(40001, PORT, ISN + 1, second.seq + 1, ACK)
    # The second one is not left established and unserved; a third finds nothing listening.
    assert h1.wait_until(lambda: [r[4] for r in socket_rows(h1) if r[5] != "LISTEN"] == [40000],
                         timeout=5)
    peer.send(40002, PORT, ISN, 0, SYN)
    assert [r[4] for r in socket_rows(h1) if r[5] != "LISTEN"] == [40000]
    assert listener_on(h1, PORT)


def test_closing_a_listener_ends_its_half_open_connections(h1_and_peer):
    h1, peer = h1_and_peer
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    for sport in range(41000, 41020):
        peer.send(sport, 9999, ISN, 0, SYN)
    assert h1.wait_until(lambda: len(socket_rows(h1)) == 21, timeout=5)
    h1.cmd("cl 0")
    assert h1.wait_until(lambda: socket_rows(h1) == [], timeout=5)
    # A new listener on the port takes the clients' repeated handshakes as new ones only.
    assert h1.run("a 9999", "\n").startswith("Created listen socket with ID ")
    peer.send(41000, 9999, ISN + 1, 12345, ACK)
    assert [r[5] for r in socket_rows(h1)] == ["LISTEN"]


def test_sf_of_an_unreadable_file_opens_no_connection(h1_and_peer, tmp_path):
    h1, peer = h1_and_peer
    missing = tmp_path / "no-such-file"
    assert h1.run(f"sf {missing} 10.0.0.2 80", "\n") == \
        f"unable to read file: open {missing}: no such file or directory\n"
    assert socket_rows(h1) == []


def test_exit_removes_the_temporary_file_of_an_unfinished_receive(h1_and_peer, tmp_path):
    h1, peer = h1_and_peer
    target = tmp_path / "out"
    mark = start_rf(h1, target, PORT)
    send_data(peer, connect(h1, peer), DATA)
    h1.expect("recvfile: client connected!\n", start=mark)
    # The temporary file is made just after the line is printed.
    assert h1.wait_until(lambda: len(leftovers(target)) == 1, timeout=5)
    h1.cmd("exit")
    h1.wait_exit()
    assert leftovers(target) == []


def test_a_new_receive_removes_what_a_dead_process_left(h1_and_peer, tmp_path):
    h1, peer = h1_and_peer
    dead = subprocess.Popen(["true"])
    dead.wait()
    target = tmp_path / "out"
    stale = tmp_path / f"out.rf-{dead.pid}-0"
    stale.write_bytes(b"partial")
    alive = tmp_path / f"out.rf-{os.getpid()}-0"  # a running process's: kept
    alive.write_bytes(b"partial")
    mark = start_rf(h1, target, PORT)
    node_next = connect(h1, peer)
    send_data(peer, node_next, DATA)
    peer.send(40000, PORT, ISN + 1 + len(DATA), node_next, FIN_ACK)
    h1.expect(f"recvfile done:  read {len(DATA)} bytes total\n", start=mark)
    assert h1.wait_until(lambda: target.exists(), timeout=5)
    assert leftovers(target) == sorted(["out", alive.name])
    assert target.read_bytes() == DATA


@pytest.mark.slow
def test_a_silent_sender_ends_the_receive_within_about_a_minute(h1_and_peer, tmp_path):
    h1, peer = h1_and_peer
    target = tmp_path / "out"
    mark = start_rf(h1, target, PORT)
    node_next = connect(h1, peer)
    send_data(peer, node_next, DATA)
    # The sender is gone: the node probes with an ACK one before its next sequence number.
    probe = peer.expect(lambda s: s.flags == ACK, timeout=30)
    assert (probe.seq, probe.ack, probe.payload) == (node_next - 1, ISN + 1 + len(DATA), b"")
    assert h1.expect("Recvfile error:", start=mark, timeout=60).endswith(
        "Recvfile error: connection timed out\n")
    assert leftovers(target) == []
    assert h1.wait_until(lambda: socket_rows(h1) == [], timeout=15)
