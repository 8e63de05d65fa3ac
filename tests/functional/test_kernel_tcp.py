"""The node's TCP against the Linux kernel's, in a private network namespace (kernelnet.py):
whole files both ways, direct and through a router, over a clean and a lossy link; every
order of closing; a peer that dies; a full receive window.

    kernel 10.5.0.2 --[tunlink]--(linkimpair)-- 10.5.0.1 r1 10.6.0.1 ---- 10.6.0.2 h2
"""

import itertools
import re
import socket
import threading
import time

import pytest

from conftest import scaled
from kernelnet import KERNEL, impaired_kernel_net, kernel_net  # noqa: F401 (fixtures)
from netns import netns  # noqa: F401 (the fixture)
from pcap import read_pcap
from tcp_helpers import (HANDSHAKE_TIMEOUT, accepted, listen, random_text, read_exact, send,
                         wait_state)
from tcp_wire import Segment
from test_tcp_files import MIB, listener_on, payload, start_rf

PORT = 7000
# What the node says when it gives up resending a FIN or data.
GAVE_UP = ("exceeded retransmission attempts", "MAX RETRANSMISSION COUNT REACHED")
FIN = 0x01
# (node, its address): r1 on the kernel's link, h2 behind r1.
R1, H2 = "10.5.0.1", "10.6.0.2"
NODES = [("r1", R1), ("h2", H2)]


class Background:
    """Runs fn on a thread; join() re-raises what it raised and returns what it returned."""

    def __init__(self, fn):
        self.result, self.error = None, None
        self.thread = threading.Thread(target=self._run, args=(fn,), daemon=True)
        self.thread.start()

    def _run(self, fn):
        try:
            self.result = fn()
        except BaseException as e:  # noqa: B036 (handed to join)
            self.error = e

    def join(self, timeout):
        self.thread.join(scaled(timeout))
        assert not self.thread.is_alive(), f"still running after {timeout}s"
        if self.error:
            raise self.error
        return self.result


def assert_never_gave_up(node):
    out = node.stdout()
    assert not any(text in out for text in GAVE_UP), out[-2000:]


def kernel_socket(netns, timeout):
    s = netns.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(scaled(timeout))
    return s


def read_to_eof(sock, timeout):
    got = bytearray()
    deadline = time.monotonic() + scaled(timeout)
    while chunk := sock.recv(1 << 16):
        got += chunk
        assert time.monotonic() < deadline, f"{len(got)} bytes in {timeout}s, no end yet"
    return bytes(got)


def kernel_to_node(netns, node, ip, data, tmp_path, timeout=30):
    """rf on the node; a kernel socket connects, sends everything and shuts down writing.
    Returns the seconds from the start until the node had read the whole file."""
    start = time.monotonic()
    dst = tmp_path / "from-kernel"
    mark = start_rf(node, dst, PORT)
    with kernel_socket(netns, timeout) as s:
        s.connect((ip, PORT))

        def send():
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)

        sender = Background(send)
        node.expect("recvfile: client connected!\n", start=mark, timeout=HANDSHAKE_TIMEOUT)
        node.expect(f"recvfile done:  read {len(data)} bytes total\n", start=mark,
                    timeout=timeout)
        took = time.monotonic() - start
        sender.join(timeout)
        # rf closes its side once the file is done.
        assert s.recv(1) == b""
    assert node.wait_until(lambda: not listener_on(node, PORT), timeout=10, interval=0.1)
    assert dst.read_bytes() == data
    return took


def node_to_kernel(netns, node, data, tmp_path, timeout=30, extra=""):
    """A kernel listener on its own address; the node's sf connects to it and sends."""
    src = tmp_path / "to-kernel"
    src.write_bytes(data)
    with kernel_socket(netns, timeout) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((KERNEL, PORT))
        listener.listen(1)
        mark = node.cmd(f"sf {src} {KERNEL} {PORT}{extra}")
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(scaled(timeout))
            got = read_to_eof(conn, timeout)
    node.expect(f"Sent {len(data)} total bytes\n", start=mark, timeout=timeout)
    assert len(got) == len(data) and got == data


# --- whole files ----------------------------------------------------------------------------

@pytest.mark.parametrize("name, ip", NODES, ids=["direct", "routed"])
def test_kernel_sends_a_file_to_a_node(kernel_net, tmp_path, name, ip):
    netns, nodes, _ = kernel_net
    kernel_to_node(netns, nodes[name], ip, payload(8 * MIB, 1), tmp_path)
    assert_never_gave_up(nodes[name])


def test_kernel_sends_full_size_segments_to_the_node(kernel_net, tmp_path):
    netns, nodes, link = kernel_net
    kernel_to_node(netns, nodes["r1"], R1, payload(MIB, 5), tmp_path)
    link.stop()  # the capture is complete
    segments = captured_segments(tmp_path / "kernel.pcap", PORT)
    synack = [s for s in segments if s.src == R1 and s.flags == 0x12]
    assert synack and synack[0].raw[20:24] == b"\x02\x04\x05\x50"  # MSS 1360
    # 1360 bytes of options and data: the timestamps the SYNs agreed on take 12 of them.
    data = [len(s.raw) - 20 for s in segments if s.src == KERNEL and len(s.raw) > 32]
    assert max(data) == 1360, sorted(set(data))


def test_node_sends_full_size_segments_to_the_kernel(kernel_net, tmp_path):
    # The standard profile (opened with options): the kernel's MSS of 1360 bounds the
    # timestamps and the data of each segment together, as the kernel keeps to ours.
    netns, nodes, link = kernel_net
    node_to_kernel(netns, nodes["r1"], payload(MIB, 6), tmp_path, extra=" cubic")
    link.stop()
    segments = captured_segments(tmp_path / "kernel.pcap", PORT)
    assert any(s.flags == 0x02 and len(s.raw) > 20 for s in segments if s.src == R1)
    data = [len(s.raw) - 20 for s in segments if s.src == R1 and len(s.raw) > 32]
    assert max(data) == 1360, sorted(set(data))


@pytest.mark.parametrize("name, ip", NODES, ids=["direct", "routed"])
def test_kernel_connect_to_a_closed_node_port_is_refused_at_once(kernel_net, name, ip):
    netns, nodes, _ = kernel_net
    nodes[name].run("ls", "\n")  # the node is up
    # Without an answer the kernel would resend its SYN until the timeout.
    with kernel_socket(netns, 10) as s, pytest.raises(ConnectionRefusedError):
        s.connect((ip, PORT + 1))


@pytest.mark.parametrize("name", ["r1", "h2"], ids=["direct", "routed"])
def test_node_sends_a_file_to_the_kernel(kernel_net, tmp_path, name):
    netns, nodes, _ = kernel_net
    node_to_kernel(netns, nodes[name], payload(8 * MIB, 2), tmp_path)
    assert_never_gave_up(nodes[name])


@pytest.mark.parametrize("direction, size, extra", [
    ("kernel -> node", 8 * MIB, ""),
    ("node -> kernel", 8 * MIB, " tahoe"),
    # Without tahoe there is no fast retransmission: every loss waits for the timer.
    ("node -> kernel", 2 * MIB, ""),
], ids=["kernel-to-node", "node-to-kernel-tahoe", "node-to-kernel"])
def test_files_over_a_lossy_kernel_link(impaired_kernel_net, tmp_path, direction, size, extra):
    netns, nodes, _, relay = impaired_kernel_net("--loss", "0.03", "--seed", "3")
    data = payload(size, 3)
    if direction == "kernel -> node":
        kernel_to_node(netns, nodes["h2"], H2, data, tmp_path, timeout=60)
    else:
        node_to_kernel(netns, nodes["h2"], data, tmp_path, timeout=60, extra=extra)
    relay.stop()
    total = relay.counters("total")
    assert total["a->b"]["dropped"] > 0 and total["b->a"]["dropped"] > 0
    assert_never_gave_up(nodes["h2"])


# --- closing --------------------------------------------------------------------------------

def kernel_states(netns, port):
    """The kernel's TCP states (ss names, e.g. TIME-WAIT) of connections to or from `port`."""
    r = netns.run(["ss", "-tanH"])
    assert r.returncode == 0, r.stderr
    states = []
    for line in r.stdout.splitlines():
        words = line.split()
        if len(words) >= 5 and port in (int(words[3].rsplit(":", 1)[1]),
                                        int(words[4].rsplit(":", 1)[1])):
            states.append(words[0])
    return states


def wait_line(node, pattern, start, timeout=HANDSHAKE_TIMEOUT):
    """Waits for a whole line matching `pattern` after `start`; returns the match."""
    regex = re.compile(pattern.encode() + b"\n")
    assert node.out.wait_for(lambda d: regex.search(d, start), timeout), node.stdout(start)
    return re.search(pattern + "\n", node.stdout(start))


def open_with_kernel(netns, node, opener, port):
    """A connection between the node (at R1) and a kernel socket, opened by `opener`;
    returns (node SID, kernel socket)."""
    if opener == "kernel":
        lsid = listen(node, port)
        mark = node.mark()
        ksock = kernel_socket(netns, HANDSHAKE_TIMEOUT)
        ksock.connect((R1, port))
        return accepted(node, lsid, mark), ksock
    with kernel_socket(netns, HANDSHAKE_TIMEOUT) as listener:
        listener.bind((KERNEL, port))
        listener.listen(1)
        m = wait_line(node, r"Created new socket with ID (\d+)", node.cmd(f"c {KERNEL} {port}"))
        ksock, _ = listener.accept()
        ksock.settimeout(scaled(HANDSHAKE_TIMEOUT))
    return int(m.group(1)), ksock


def recv_exact(sock, n):
    got = b""
    while len(got) < n and (chunk := sock.recv(n - len(got))):
        got += chunk
    return got


def exchange(node, sid, ksock, tag):
    """A few bytes each way; all of them read, so that nothing unread turns a close into RST."""
    ksock.sendall(f"from-kernel-{tag}".encode())
    assert read_exact(node, sid, len(f"from-kernel-{tag}")) == f"from-kernel-{tag}"
    send(node, sid, f"from-node-{tag}")
    assert recv_exact(ksock, len(f"from-node-{tag}")) == f"from-node-{tag}".encode()


def kernel_closes_first(node, sid, ksock):
    ksock.close()
    node.run(f"r {sid} 100", "VRead error: EOF\n", timeout=HANDSHAKE_TIMEOUT)
    wait_state(node, sid, "CLOSE_WAIT")
    node.expect("v_shutdown() returned 0\n> ", start=node.cmd(f"cl {sid}"), timeout=10)
    wait_state(node, sid, None)


def node_closes_first(node, sid, ksock):
    node.cmd(f"cl {sid}")
    assert ksock.recv(1) == b""
    wait_state(node, sid, "FIN_WAIT_2")
    ksock.close()
    wait_state(node, sid, "TIME_WAIT")


def both_close_at_once(node, sid, ksock):
    # The link delays every packet, so the two FINs cross on it.
    node.cmd(f"cl {sid}")
    ksock.close()
    wait_state(node, sid, "TIME_WAIT")


# (order, how, what the kernel keeps of the connection in the end)
CLOSE_ORDERS = [
    ("kernel first", kernel_closes_first, ["TIME-WAIT"]),
    ("node first", node_closes_first, []),
    ("both at once", both_close_at_once, ["TIME-WAIT"]),
]


def test_every_close_order_ends_on_both_sides(impaired_kernel_net):
    """Each order of closing, on connections opened by either side; they run side by side so
    that the node's time-waits pass together."""
    netns, nodes, _, _ = impaired_kernel_net("--delay-ms", "40")
    r1 = nodes["r1"]
    cases = []
    for i, (opener, (order, close, kernel_end)) in enumerate(
            itertools.product(["kernel", "node"], CLOSE_ORDERS)):
        port = 7100 + i
        sid, ksock = open_with_kernel(netns, r1, opener, port)
        exchange(r1, sid, ksock, i)
        close(r1, sid, ksock)
        cases.append((f"{opener} opened, {order}", port, sid, kernel_end))
    for label, port, sid, kernel_end in cases:
        # Time-wait ends within its 10 s; nothing is left on either side.
        wait_state(r1, sid, None, timeout=15)
        assert r1.wait_until(lambda: kernel_states(netns, port) == kernel_end, timeout=5), \
            (label, kernel_states(netns, port))
    assert r1.stdout().count("v_shutdown() returned 0\n") == len(cases)
    assert_never_gave_up(r1)


def captured_segments(path, port):
    """The TCP segments of a capture (raw IPv4) to or from `port`."""
    _, records = read_pcap(path)
    segments = []
    for _, packet in records:
        if packet[9] != socket.IPPROTO_TCP:
            continue
        s = Segment(socket.inet_ntoa(packet[12:16]), socket.inet_ntoa(packet[16:20]), packet[8],
                    packet[(packet[0] & 0x0F) * 4:])
        if port in (s.sport, s.dport):
            segments.append(s)
    return segments


def test_crossing_fins_are_acknowledged_after_the_nodes_fin(impaired_kernel_net, tmp_path):
    netns, nodes, link, _ = impaired_kernel_net("--delay-ms", "40")
    r1 = nodes["r1"]
    sid, ksock = open_with_kernel(netns, r1, "kernel", PORT)
    exchange(r1, sid, ksock, "x")
    both_close_at_once(r1, sid, ksock)
    assert r1.wait_until(lambda: kernel_states(netns, PORT) == ["TIME-WAIT"], timeout=5)
    link.stop()  # the capture is complete
    segments = captured_segments(tmp_path / "kernel.pcap", PORT)
    kernel_fins = [s for s in segments if s.src == KERNEL and s.flags & FIN]
    node_fins = [s for s in segments if s.src == R1 and s.flags & FIN]
    assert len(node_fins) == 1 and kernel_fins, segments
    kfin, nfin = kernel_fins[0], node_fins[0]
    # The FINs crossed: neither acknowledges the other.
    assert nfin.ack == kfin.seq and kfin.ack == nfin.seq, segments
    acks = [s for s in segments if s.src == R1 and s.ack == kfin.seq + 1]
    assert acks and all(s.seq == nfin.seq + 1 for s in acks), segments
    # So the kernel took the first one and never resent its FIN.
    assert len(kernel_fins) == 1, segments


# --- a peer that dies -----------------------------------------------------------------------

# Connects, makes its close a reset (linger on, time 0), sends until it is killed.
DYING_SENDER = """
import socket, struct, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.connect((sys.argv[1], int(sys.argv[2])))
chunk = b"x" * 65536
while True:
    s.sendall(chunk)
"""


def staged(target):
    """Files beside `target` named after it, other than `target` itself."""
    return [p for p in target.parent.iterdir()
            if p.name.startswith(target.name) and p != target]


@pytest.mark.parametrize("name, ip", NODES, ids=["direct", "routed"])
def test_kernel_peer_killed_mid_transfer_resets_the_receive(kernel_net, tmp_path, name, ip):
    netns, nodes, _ = kernel_net
    node = nodes[name]
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    target = inbox / "cut-off"
    mark = start_rf(node, target, PORT)
    sender = netns.popen(["/usr/bin/python3", "-c", DYING_SENDER, ip, str(PORT)])
    node.expect("recvfile: client connected!\n", start=mark, timeout=HANDSHAKE_TIMEOUT)
    # Data arrived: rf writes it to its staged file as it comes.
    assert node.wait_until(lambda: any(p.stat().st_size > 0 for p in staged(target)),
                           timeout=10), list(inbox.iterdir())
    sender.kill()
    sender.wait()
    out = node.expect("Recvfile error: connection reset\n", start=mark, timeout=10)
    assert "recvfile done" not in out
    assert node.wait_until(lambda: list(inbox.iterdir()) == [], timeout=5), \
        list(inbox.iterdir())
    assert node.wait_until(lambda: not listener_on(node, PORT), timeout=5)
    # The node goes on: the next transfer on the same port arrives whole.
    kernel_to_node(netns, node, ip, payload(300000, 4), tmp_path)


# --- a full receive window ------------------------------------------------------------------

def kernel_tcp_info(netns, port):
    """ss -ti's line of details about the kernel's connection to `port`."""
    r = netns.run(["ss", "-tinH", "dport", f"= :{port}"])
    lines = r.stdout.splitlines()
    return lines[1] if len(lines) >= 2 else ""


def test_kernel_sender_waits_for_a_full_node_window_and_resumes(kernel_net):
    netns, nodes, _ = kernel_net
    r1 = nodes["r1"]
    ring = 1 << 20  # the standard profile's, which the kernel's SYN (with options) gets
    data = random_text(ring + 200000, seed=5)
    lsid = listen(r1, PORT)
    mark = r1.mark()
    with kernel_socket(netns, 30) as s:
        s.connect((R1, PORT))
        sid = accepted(r1, lsid, mark)
        sender = Background(lambda: s.sendall(data.encode()))
        # The node takes its receive ring (and the SYN) but for less than the 2^5 bytes its
        # scaled window can no longer say; the kernel holds the rest back and has begun
        # probing the zero window.
        def stalled():
            m = re.search(r"backoff:[1-9].*bytes_acked:(\d+) .*notsent:(\d+) ",
                          kernel_tcp_info(netns, PORT))
            taken = int(m.group(1)) - 1 if m else 0
            return ring - 32 < taken <= ring and int(m.group(2)) == len(data) - taken

        assert r1.wait_until(stalled, timeout=10, interval=0.1), kernel_tcp_info(netns, PORT)
        assert read_exact(r1, sid, len(data), timeout=30) == data
        sender.join(10)
    assert_never_gave_up(r1)
