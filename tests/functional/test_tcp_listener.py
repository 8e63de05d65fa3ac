"""A listener serves every client at once: half-open clients never hold up a real one."""

import pytest

from conftest import build_net, udp_endpoint
from scale_helpers import listing
from tcp_helpers import connect, listen, read_exact, send, socket_rows
from tcp_wire import SYN, SYN_ACK, RawPeer

TOPOLOGY = {
    "h1": {"ifs": [("if0", "10.0.0.1/24", "a")]},
    "peer": {"ifs": [("if0", "10.0.0.2/24", "a")]},
    "h2": {"ifs": [("if0", "10.0.0.3/24", "a")]},
}


@pytest.fixture
def server_peer_client(tmp_path, launch):
    paths = build_net(tmp_path, TOPOLOGY)
    peer = RawPeer(udp_endpoint(paths["peer"], "if0"), udp_endpoint(paths["h1"], "if0"),
                   "10.0.0.2", "10.0.0.1")
    h1 = launch(paths["h1"], name="h1")
    h2 = launch(paths["h2"], name="h2")
    yield h1, peer, h2
    peer.close()


def half_open_rows(node):
    return [r for r in socket_rows(node) if r[5] == "SYN_RECEIVED"]


def test_a_client_that_never_completes_does_not_hold_up_another(server_peer_client):
    h1, peer, h2 = server_peer_client
    lsid = listen(h1, 9999)
    peer.send(40000, 9999, 777, 0, SYN)  # this client never sends its ACK
    syn_ack = peer.expect(lambda s: s.flags == SYN_ACK)
    assert (syn_ack.dport, syn_ack.ack) == (40000, 778)

    server_sid, client_sid = connect(h1, h2, "10.0.0.1", 9999, lsid)
    assert server_sid == 2  # the half-open client holds socket 1
    send(h2, client_sid, "hello")
    assert read_exact(h1, server_sid, 5) == "hello"
    send(h1, server_sid, "back")
    assert read_exact(h2, client_sid, 4) == "back"
    assert half_open_rows(h1) == [(1, "10.0.0.1", 9999, "10.0.0.2", 40000, "SYN_RECEIVED")]


BACKLOG = 1024  # half-open connections a listener keeps


def test_a_real_client_gets_in_after_a_flood_of_half_open_syns(server_peer_client):
    h1, peer, h2 = server_peer_client
    lsid = listen(h1, 9999)
    mark = len(h1.stderr())
    flood = BACKLOG + 50
    for i in range(flood):
        peer.send(20000 + i, 9999, 1000 * i, 0, SYN)
    # The last SYN that fits is answered like the first. The ones beyond the backlog are ignored
    # while the oldest half-open connection is recent, and push it out once it is not (logged).
    peer.expect(lambda s: s.flags == SYN_ACK and s.dport == 20000 + BACKLOG - 1, timeout=30)

    # So is the real client's SYN: it gets in at once or when it is sent again.
    server_sid, client_sid = connect(h1, h2, "10.0.0.1", 9999, lsid)
    send(h2, client_sid, "through")
    assert read_exact(h1, server_sid, 7) == "through"
    _, table = listing(h1, 1 + BACKLOG)  # the listener, a full backlog but one, the client
    half_open = [r[4] for r in table if r[5] == "SYN_RECEIVED"]
    assert len(half_open) == BACKLOG - 1 and set(half_open) <= set(range(20000, 20000 + flood))
    h1.expect_err("half-open connection dropped for a newer one", start=mark)
