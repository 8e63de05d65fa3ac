"""A listener serves every client at once: half-open clients never hold up a real one."""

import re
import socket
import threading

import pytest

from conftest import build_net, scaled, udp_endpoint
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
FLOOD_WINDOW = 200  # forged SYNs on the way at once: the node's socket buffer never overflows


class SynFlood:
    """Forged SYNs to `port`, each from its own peer port, never completed: as fast as the node
    answers them, with at most FLOOD_WINDOW unanswered, from a thread until stop()."""

    def __init__(self, peer, port):
        self.peer, self.port = peer, port
        self.sent = self.answered = 0
        self.backlog_full = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _sport(self, i):
        # The first BACKLOG are kept; the rest never repeat a kept one's four numbers.
        return 20000 + i if i < BACKLOG else 20000 + BACKLOG + (i - BACKLOG) % 40000

    def _run(self):
        sock = self.peer.sock
        sock.settimeout(0.2)
        while not self._stop.is_set():
            while self.sent - self.answered < FLOOD_WINDOW:
                self.peer.send(self._sport(self.sent), self.port, 7919 * self.sent, 0, SYN)
                self.sent += 1
            try:
                sock.recv(2048)
                self.answered += 1
            except socket.timeout:
                self.answered += FLOOD_WINDOW // 10  # answers lost: go on, slowly
            if self.answered > BACKLOG:
                self.backlog_full.set()

    def stop(self):
        self._stop.set()
        self._thread.join()


def test_a_real_client_gets_in_during_a_syn_flood(server_peer_client):
    h1, peer, h2 = server_peer_client
    lsid = listen(h1, 9999)
    mark = len(h1.stderr())
    flood = SynFlood(peer, 9999)
    try:
        assert flood.backlog_full.wait(scaled(30)), "the node never answered the flood"
        # Beyond the backlog every SYN is answered with a cookie, the real client's too: it
        # gets in on its first SYN while the flood goes on.
        server_sid, client_sid = connect(h1, h2, "10.0.0.1", 9999, lsid)
        send(h2, client_sid, "through")
        assert read_exact(h1, server_sid, 7) == "through"
    finally:
        flood.stop()
    assert flood.sent > BACKLOG + FLOOD_WINDOW
    # What the backlog kept stays: the first BACKLOG forged clients, none pushed out.
    _, table = listing(h1, 2 + BACKLOG)  # the listener, the backlog, the client
    half_open = sorted(r[4] for r in table if r[5] == "SYN_RECEIVED")
    assert half_open == list(range(20000, 20000 + BACKLOG))
    # The log has the flood in summary: a line when it began, then counts per interval.
    h1.expect_err("SYN flood over", start=mark, timeout=scaled(20))
    log = h1.stderr(mark)
    summaries = re.findall(r'msg="SYN flood: half-open backlog full, SYNs answered with cookies" '
                           r"listener=0 port=9999 seconds=\d+ cookies_sent=(\d+) "
                           r"opened_by_cookie=(\d+) half_open=1024\n", log)
    assert summaries, log
    assert sum(int(c) for c, _ in summaries) > 0 and sum(int(o) for _, o in summaries) >= 1, log
    # Each kept half-open connection has retried at least once by now: a line each would be
    # over a thousand.
    assert log.count("\n") < 50, log
