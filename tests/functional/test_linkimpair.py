"""The link impairment relay between two plain UDP sockets (no node involved)."""

import os
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import BIN, FACTOR, Stream, free_udp_ports, scaled
from pcap import LINKTYPE_RAW_IPV4, read_pcap

RELAY = str(Path(os.environ.get("IPNODE_BUILD_DIR") or Path(BIN).parent) / "linkimpair")
COUNTERS = re.compile(r"linkimpair: (stats|total) (a->b|b->a) (.*)")


class Peer:
    """One end of the link: a UDP socket whose arrivals a thread collects with their times."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.addr = ("127.0.0.1", port)
        self.arrivals = []  # (monotonic time, payload, source address)
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._collect, daemon=True)
        self.thread.start()

    def _collect(self):
        while True:
            try:
                data, src = self.sock.recvfrom(65536)
            except OSError:
                return
            with self.cond:
                self.arrivals.append((time.monotonic(), data, src))
                self.cond.notify_all()

    def payloads(self):
        with self.cond:
            return [a[1] for a in self.arrivals]

    def wait_count(self, n, timeout=5):
        deadline = time.monotonic() + scaled(timeout)
        with self.cond:
            while len(self.arrivals) < n and time.monotonic() < deadline:
                self.cond.wait(0.2)
            return len(self.arrivals) >= n

    def close(self):
        try:  # wakes the collecting thread; an unconnected socket also reports ENOTCONN
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=2)


class Relay:
    def __init__(self, a_listen, a_peer, b_listen, b_peer, *extra, wrap=None):
        """wrap: turns the command line into the one to start (e.g. inside a namespace)."""
        args = [RELAY, "--a-listen", f"127.0.0.1:{a_listen}", "--a-peer", f"127.0.0.1:{a_peer}",
                "--b-listen", f"127.0.0.1:{b_listen}", "--b-peer", f"127.0.0.1:{b_peer}"]
        args += [str(e) for e in extra]
        self.proc = subprocess.Popen(wrap(args) if wrap else args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.err = Stream(self.proc.stderr)
        self.out = Stream(self.proc.stdout)
        if not self.err.wait_for(lambda d: b"seed" in d, 5):
            self.stop()
            raise AssertionError("relay did not start:\n" + self.err.text())

    def counters(self, kind):
        """The latest counters of that kind ("stats" or "total"): {direction: {name: value}}."""
        found = {}
        for m in COUNTERS.finditer(self.err.text()):
            if m.group(1) == kind:
                found[m.group(2)] = {k: int(v) for k, v in
                                     (kv.split("=") for kv in m.group(3).split())}
        return found

    def wait_received(self, a_to_b, b_to_a, timeout=5):
        def done(_):
            c = self.counters("stats")
            return (c.get("a->b", {}).get("received") == a_to_b
                    and c.get("b->a", {}).get("received") == b_to_a)
        assert self.err.wait_for(done, timeout), self.err.text()[-2000:]

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=scaled(5))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.err.thread.join(timeout=2)
        self.out.thread.join(timeout=2)
        return rc


@pytest.fixture
def link():
    """link(*options) starts a relay between two fresh peers; returns (relay, peer_a, peer_b)."""
    made = []

    def _link(*options):
        a_listen, a_peer, b_listen, b_peer = free_udp_ports(4)
        a, b = Peer(a_peer), Peer(b_peer)
        made.extend([a, b])
        relay = Relay(a_listen, a_peer, b_listen, b_peer, *options)
        made.append(relay)
        relay.a_listen = ("127.0.0.1", a_listen)
        relay.b_listen = ("127.0.0.1", b_listen)
        return relay, a, b

    yield _link
    for thing in made:
        if isinstance(thing, Relay):
            thing.stop()
        else:
            thing.close()


def send_all(peer, to, payloads):
    for p in payloads:
        peer.sock.sendto(p, to)


def numbered(n, tag=b""):
    return [tag + b"%04d" % i for i in range(n)]


def test_forwards_both_ways_from_the_relay_endpoints_and_reports_counters(link):
    relay, a, b = link()
    send_all(a, relay.a_listen, numbered(20, b"ab"))
    send_all(b, relay.b_listen, numbered(10, b"ba"))
    assert b.wait_count(20) and a.wait_count(10)
    assert b.payloads() == numbered(20, b"ab")
    assert a.payloads() == numbered(10, b"ba")
    # Each side sees the other as the relay's endpoint on its own side.
    assert {src for _, _, src in b.arrivals} == {relay.b_listen}
    assert {src for _, _, src in a.arrivals} == {relay.a_listen}
    # A datagram larger than a link packet passes whole.
    big = bytes(range(256)) * 16
    a.sock.sendto(big, relay.a_listen)
    assert b.wait_count(21) and b.payloads()[-1] == big

    assert relay.stop(signal.SIGINT) == 0
    total = relay.counters("total")
    assert total["a->b"]["received"] == 21 and total["a->b"]["forwarded"] == 21
    assert total["b->a"]["received"] == 10 and total["b->a"]["forwarded"] == 10
    assert total["a->b"]["dropped"] == total["b->a"]["dropped"] == 0


@pytest.mark.parametrize(
    "options, expected",
    [
        (["--loss", "1"], []),
        (["--loss", "100%"], []),  # the topology's own form
        (["--dup", "1"], [b"0", b"0", b"1", b"1", b"2", b"2", b"3", b"3"]),
        (["--reorder", "1", "--reorder-hold-ms", "10000"], [b"1", b"0", b"3", b"2"]),
    ],
    ids=["all-lost", "all-lost-percent", "all-doubled", "pairs-swapped"],
)
def test_whole_rates_give_exact_results(link, options, expected):
    relay, a, b = link("--stats-interval", "0.05", *options)
    sent = [b"0", b"1", b"2", b"3"]
    send_all(a, relay.a_listen, sent)
    send_all(b, relay.b_listen, sent)
    relay.wait_received(4, 4)
    assert b.wait_count(len(expected)) and a.wait_count(len(expected))
    relay.stop()
    assert b.payloads() == expected
    assert a.payloads() == expected


def test_delay_holds_every_datagram_back(link):
    relay, a, b = link("--delay-ms", "300ms", "--direction", "a-to-b")
    sent_at = time.monotonic()
    a.sock.sendto(b"slow", relay.a_listen)
    b.sock.sendto(b"fast", relay.b_listen)
    assert b.wait_count(1) and a.wait_count(1)
    assert b.arrivals[0][0] - sent_at >= 0.3
    # The other direction is not impaired.
    assert a.arrivals[0][0] - sent_at < 0.3
    relay.stop()
    assert relay.counters("total")["a->b"]["delayed"] == 1
    assert relay.counters("total")["b->a"]["delayed"] == 0


def test_a_rate_limited_link_holds_its_rate_against_its_own_clock(link):
    """300 datagrams of 1250 bytes offered at once to a 2 Mbit/s line: 5 ms each, 1.5 s in
    all. None can arrive before the line could have carried it (a bound the machine's load
    only makes later), and the whole burst arrives at close to the rate."""
    relay, a, b = link("--rate", "2mbit", "--queue", "1000", "--direction", "a-to-b")
    n, size, rate = 300, 1250, 2e6
    line_time = size * 8 / rate
    sent_at = time.monotonic()
    send_all(a, relay.a_listen, [b"%04d" % i + bytes(size - 4) for i in range(n)])
    assert b.wait_count(n, timeout=30)
    times = [t - sent_at for t, _, _ in b.arrivals]
    assert b.payloads() == [b"%04d" % i + bytes(size - 4) for i in range(n)]
    early = [k for k, t in enumerate(times) if t < (k + 1) * line_time - 0.001]
    assert early == [], f"datagrams ahead of the line: {early[:5]}"
    measured = n * size * 8 / times[-1]
    assert rate * 0.5 < measured <= rate * 1.001, measured
    relay.stop()
    total = relay.counters("total")["a->b"]
    assert total["queue_dropped"] == 0 and total["queue_peak"] >= n // 2


def test_a_full_queue_drops_the_tail_and_counts_apart_from_losses(link):
    relay, a, b = link("--rate", "100kbit", "--queue", "5", "--direction", "a-to-b")
    # 500 bytes take 40 ms on the line: the burst comes far faster than that.
    burst = [p + bytes(496) for p in numbered(20)]
    send_all(a, relay.a_listen, burst)
    assert b.wait_count(6)
    relay.stop()
    total = relay.counters("total")["a->b"]
    assert b.payloads() == burst[:6]
    assert (total["queue_dropped"], total["dropped"], total["queue_peak"]) == (14, 0, 5)


def test_capture_holds_every_datagram_sent_on_and_survives_sigterm(link, tmp_path):
    capture = tmp_path / "link.pcap"
    relay, a, b = link("--pcap", str(capture), "--dup", "1", "--direction", "a-to-b")
    before = time.time()
    send_all(a, relay.a_listen, numbered(3, b"ab"))
    assert b.wait_count(6)
    send_all(b, relay.b_listen, numbered(2, b"ba"))
    assert a.wait_count(2)
    assert relay.stop(signal.SIGTERM) == 0
    linktype, records = read_pcap(capture)
    assert linktype == LINKTYPE_RAW_IPV4
    # One record per datagram sent on, duplicates included, in sending order.
    assert [data for _, data in records] == b.payloads() + a.payloads()
    times = [t for t, _ in records]
    assert times == sorted(times) and before - 1 <= times[0] <= time.time() + 1


def test_datagrams_from_anyone_but_the_peer_are_refused_and_counted(link):
    relay, a, b = link("--stats-interval", "0.05")
    stranger = Peer(free_udp_ports(1)[0])
    try:
        stranger.sock.sendto(b"forged", relay.a_listen)
        stranger.sock.sendto(b"forged", relay.b_listen)
        assert relay.err.wait_for(lambda d: d.count(b"refuses datagrams") == 2, 5)
        a.sock.sendto(b"real", relay.a_listen)
        assert b.wait_count(1)
    finally:
        stranger.close()
    relay.stop()
    total = relay.counters("total")
    assert b.payloads() == [b"real"] and a.payloads() == []
    assert (total["a->b"]["refused"], total["a->b"]["received"]) == (1, 1)
    assert total["b->a"]["refused"] == 1
    assert f"a->b refuses datagrams from 127.0.0.1:{stranger.addr[1]}, which is not its peer" \
        in relay.err.text()


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))


def test_memory_held_for_delayed_datagrams_is_bounded_in_bytes(link):
    """Large datagrams into a long delay without a rate: the relay keeps 64 MiB of them and
    drops the rest as overflow, where it once kept 65,536 datagrams of up to 64 KiB each."""
    relay, a, b = link("--delay-ms", "20000", "--direction", "a-to-b", "--stats-interval", "0.1")
    a.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    before = rss_bytes(relay.proc.pid)
    big = bytes(60000)
    sent = 0

    def overflowing(_):
        return relay.counters("stats").get("a->b", {}).get("overflow", 0) > 0
    while sent < 4000 and not overflowing(None):
        for _ in range(100):
            a.sock.sendto(big, relay.a_listen)
        sent += 100
        relay.err.wait_for(lambda _: relay.counters("stats").get("a->b", {}).get(
            "received", 0) >= sent * 0.9, 0.5)
    assert relay.err.wait_for(overflowing, 10), relay.err.text()[-500:]
    grown = rss_bytes(relay.proc.pid) - before
    relay.stop()
    c = relay.counters("total")["a->b"]
    held = c["received"] - c["overflow"]
    assert held * 60000 <= 64 << 20 and c["overflow"] > 0, c
    if FACTOR == 1:  # a sanitizer's shadow memory grows with what the program touches
        assert grown < (64 << 20) + (32 << 20), grown


class ChannelRelay:
    """linkimpair --channels on a file of `lines`, its commands on standard input."""

    def __init__(self, path, lines):
        path.write_text("".join(line + "\n" for line in lines))
        self.proc = subprocess.Popen([RELAY, "--channels", str(path)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)
        assert self.out.wait_for(lambda d: b"relaying" in d, 5), self.err.text()

    def ask(self, line, answer):
        start = len(self.out.data)
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        assert self.out.wait_for(lambda d: answer.encode() in d[start:], 5), self.out.text()

    def received(self, channel, count):
        """Whether the channel's counters come to show `count` received, asking for them."""
        deadline = time.monotonic() + scaled(5)
        while time.monotonic() < deadline:
            start = len(self.out.data)
            self.ask("stats", "end of stats")
            if f"stats {channel} received={count} " in self.out.text(start):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=scaled(5))
        self.out.thread.join(timeout=2)
        self.err.thread.join(timeout=2)


def test_a_faster_rate_carries_the_backlog_of_the_slower_one(tmp_path):
    """Ten 1400-byte datagrams queue behind an 8 kbit/s line (1.4 s each); at 100 Mbit/s
    the rest of them and a probe after them take well under a second, not 14 s."""
    a_listen, a_peer, b_listen, b_peer = free_udp_ports(4)
    a, b = Peer(a_peer), Peer(b_peer)
    relay = ChannelRelay(tmp_path / "links.conditions", [
        f"channel a b 127.0.0.1:{a_listen} 127.0.0.1:{b_peer} rate=8kbit",
        f"channel b a 127.0.0.1:{b_listen} 127.0.0.1:{a_peer}"])
    try:
        send_all(a, ("127.0.0.1", a_listen), [p + bytes(1396) for p in numbered(10)])
        assert relay.received(f"a->b 127.0.0.1:{a_listen}", 10)
        assert len(b.payloads()) < 10  # the rest wait for the slow line
        relay.ask(f"set 127.0.0.1:{a_listen} rate=100mbit", "rate=100mbit")
        a.sock.sendto(b"probe", ("127.0.0.1", a_listen))
        assert b.wait_count(11, timeout=3), len(b.payloads())
        assert b.payloads() == [p + bytes(1396) for p in numbered(10)] + [b"probe"]
        # And a longer delay holds back what is already past the line.
        relay.ask(f"set 127.0.0.1:{a_listen} rate=0 delay=60000ms", "delay=60000ms")
        a.sock.sendto(b"held", ("127.0.0.1", a_listen))
        relay.ask("stats", "end of stats")
        relay.ask(f"set 127.0.0.1:{a_listen} delay=0ms", "linkimpair: set a->b")
        assert b.wait_count(12, timeout=3) and b.payloads()[-1] == b"held"
    finally:
        relay.stop()
        a.close()
        b.close()


def test_a_channel_file_that_loops_or_names_no_sender_is_refused(tmp_path):
    ports = free_udp_ports(3)
    cases = [
        ([f"channel a b 127.0.0.1:{ports[0]} 127.0.0.1:{ports[1]}",
          f"channel b a 127.0.0.1:{ports[1]} 127.0.0.1:{ports[2]}"],
         f":1: channel a->b sends to 127.0.0.1:{ports[1]}, which is the relay's own endpoint "
         f"127.0.0.1:{ports[1]}: its datagrams would go round for ever"),
        ([f"channel a b 127.0.0.1:{ports[0]} 127.0.0.1:{ports[1]}"],
         ":1: no endpoint of a, which sends into channel a->b: add a channel to a, or write "
         "a@ADDR:PORT"),
    ]
    for lines, message in cases:
        path = tmp_path / "links.conditions"
        path.write_text("".join(line + "\n" for line in lines))
        r = run_relay("--channels", str(path))
        assert (r.returncode, r.stderr) == (2, f"linkimpair: {path}{message}\n")


def run_seeded(link, seed):
    relay, a, b = link("--seed", str(seed), "--loss", "0.2", "--dup", "0.1", "--reorder", "0.1",
                       "--stats-interval", "0.05")
    send_all(a, relay.a_listen, numbered(150, b"ab"))
    send_all(b, relay.b_listen, numbered(150, b"ba"))
    relay.wait_received(150, 150)
    assert relay.stop() == 0
    total = relay.counters("total")
    for d in ("a->b", "b->a"):
        c = total[d]
        assert c["forwarded"] == c["received"] - c["dropped"] + c["duplicated"], c
    assert b.wait_count(total["a->b"]["forwarded"]) and a.wait_count(total["b->a"]["forwarded"])
    return total, sorted(b.payloads()), sorted(a.payloads())


def test_same_seed_repeats_the_run_and_another_seed_does_not(link):
    first = run_seeded(link, 7)
    again = run_seeded(link, 7)
    other = run_seeded(link, 8)
    assert first == again
    assert first[0] != other[0]
    for d in ("a->b", "b->a"):
        c = first[0][d]
        assert c["dropped"] > 0 and c["duplicated"] > 0 and c["reordered"] > 0


def run_relay(*args):
    return subprocess.run([RELAY, *args], capture_output=True, text=True, timeout=scaled(10))


ENDPOINTS = ["--a-listen", "127.0.0.1:1", "--a-peer", "127.0.0.1:2",
             "--b-listen", "127.0.0.1:3", "--b-peer", "127.0.0.1:4"]


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "--a-listen is required"),
        (ENDPOINTS[:6], "--b-peer is required"),
        (ENDPOINTS + ["--loss", "1.5"],
         "--loss wants a probability from 0 to 1 or a percentage such as 2%, not '1.5'"),
        (ENDPOINTS + ["--loss", "101%"], "--loss wants a probability"),
        (ENDPOINTS + ["--dup", "abc"], "--dup wants a probability"),
        (ENDPOINTS + ["--delay-ms", "-1"],
         "--delay-ms wants whole milliseconds from 0 to 60000 (such as 20 or 20ms), not '-1'"),
        (ENDPOINTS + ["--jitter-ms", "2.5ms"], "--jitter-ms wants whole milliseconds"),
        (ENDPOINTS + ["--seed", "x"], "--seed wants an unsigned whole number"),
        (ENDPOINTS + ["--direction", "up"], "--direction wants a-to-b, b-to-a or both"),
        (ENDPOINTS + ["--stats-interval", "0"], "--stats-interval wants a number of seconds"),
        (["--a-listen", "127.0.0.1"] + ENDPOINTS[2:], "--a-listen wants an IPv4 endpoint"),
        (ENDPOINTS + ["--frobnicate"], "unrecognized option '--frobnicate'"),
        (ENDPOINTS + ["--loss"], "option '--loss' requires an argument"),
        (ENDPOINTS + ["stray"], "unexpected argument 'stray'"),
        (ENDPOINTS + ["-x"], "invalid option -- 'x'"),
        # A peer that is the relay itself: every datagram would go round for ever.
        (ENDPOINTS[:6] + ["--b-peer", "127.0.0.1:1"],
         "--b-peer 127.0.0.1:1 is the relay's own endpoint 127.0.0.1:1: its datagrams would go "
         "round for ever"),
        (["--a-listen", "0.0.0.0:1"] + ENDPOINTS[2:6] + ["--b-peer", "127.0.0.9:1"],
         "--b-peer 127.0.0.9:1 is the relay's own endpoint 0.0.0.0:1"),
    ],
)
def test_bad_options_exit_2_with_one_line_and_a_hint(args, message):
    r = run_relay(*args)
    assert r.returncode == 2
    first, hint = r.stderr.splitlines()
    assert first.startswith("linkimpair: ") and message in first
    assert hint == "Try 'linkimpair --help' for more information."
    assert r.stdout == ""


def test_help_goes_to_stdout_and_exits_0():
    r = run_relay("--help")
    assert r.returncode == 0
    assert r.stdout.startswith("Usage: linkimpair") and "--reorder" in r.stdout


def test_endpoint_in_use_exits_1():
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind(("127.0.0.1", 0))
    try:
        port = taken.getsockname()[1]
        others = free_udp_ports(3)
        r = run_relay("--a-listen", f"127.0.0.1:{port}", "--a-peer", f"127.0.0.1:{others[0]}",
                      "--b-listen", f"127.0.0.1:{others[1]}", "--b-peer",
                      f"127.0.0.1:{others[2]}")
    finally:
        taken.close()
    assert r.returncode == 1
    assert f"cannot bind 127.0.0.1:{port}" in r.stderr
