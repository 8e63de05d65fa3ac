"""Whole files over one connection: rf on one node, sf on another."""

import os
import random
import re
import resource
import signal

import pytest

from conftest import (HOST_ROUTER_HOST, TWO_HOSTS, build_net, free_udp_ports,
                      restart_after_give_up, udp_endpoint)
from iphelpers import output_of, wait_ready
from tcp_helpers import HANDSHAKE_TIMEOUT, socket_rows
from test_linkimpair import Relay

PORT = 7000
MIB = 1 << 20


def payload(size, seed=0):
    return random.Random(f"{size}-{seed}").randbytes(size)


def listener_on(node, port):
    return any(r[5] == "LISTEN" and r[2] == port for r in socket_rows(node))


def start_rf(node, path, port=PORT):
    """Types rf and waits until its listener shows; returns the stdout mark before it."""
    mark = node.cmd(f"rf {path} {port}")
    assert node.wait_until(lambda: listener_on(node, port), timeout=5, interval=0.1), \
        node.stdout(mark)
    return mark


# A sender stops after three resends that got no answer: at the smallest timeout, about a
# second in which the peer was not heard.
GAVE_UP = "MAX RETRANSMISSION COUNT REACHED, STOPPING SENDER\n"


class SenderGaveUp(AssertionError):
    pass


def transfer(sender, receiver, receiver_ip, data, tmp_path, port=PORT, extra="", timeout=30,
             name="file"):
    """rf on the receiver, sf on the sender; checks every line and the received bytes.
    Raises SenderGaveUp as soon as the sender stops resending."""
    src, dst = tmp_path / f"{name}.sent", tmp_path / f"{name}.received"
    src.write_bytes(data)
    rmark = start_rf(receiver, dst, port)
    smark = sender.cmd(f"sf {src} {receiver_ip} {port}{extra}")
    receiver.expect("recvfile: client connected!\n", start=rmark, timeout=HANDSHAKE_TIMEOUT)
    done = f"recvfile done:  read {len(data)} bytes total\n"
    # The receiver of a sender that gave up waits for ever: no need to wait out the timeout.
    receiver.wait_until(lambda: done in receiver.stdout(rmark) or GAVE_UP in sender.stdout(smark),
                        timeout=timeout, interval=0.1)
    if GAVE_UP in sender.stdout(smark):
        raise SenderGaveUp(sender.stdout(smark))
    sender.expect(f"Sent {len(data)} total bytes\n", start=smark, timeout=timeout)
    out = receiver.expect(done, start=rmark, timeout=timeout)
    assert out.index("recvfile: client connected!\n") < out.index(done)
    # The listener goes only after the file has been written.
    assert receiver.wait_until(lambda: not listener_on(receiver, port), timeout=10, interval=0.1)
    assert dst.read_bytes() == data
    # Nothing is left beside it (the file was staged under a name derived from it).
    assert [p.name for p in dst.parent.iterdir() if p.name.startswith(dst.name)] == [dst.name]
    return smark, rmark


@pytest.mark.parametrize("size", [0, 1, 1024, 1025, 100000, 4 * MIB])
def test_file_arrives_byte_for_byte(net, tmp_path, size):
    n = net(TWO_HOSTS)
    transfer(n["h1"], n["h2"], "10.0.0.2", payload(size), tmp_path)


def test_file_through_a_router(net, tmp_path):
    n = net(HOST_ROUTER_HOST)
    transfer(n["h1"], n["h2"], "10.1.0.2", payload(4 * MIB), tmp_path)


def test_two_transfers_at_once_in_opposite_directions(net, tmp_path):
    n = net(TWO_HOSTS)
    h1, h2 = n["h1"], n["h2"]
    up, down = payload(MIB, 1), payload(MIB, 2)
    (tmp_path / "up").write_bytes(up)
    (tmp_path / "down").write_bytes(down)
    m2 = start_rf(h2, tmp_path / "up.received", 7001)
    m1 = start_rf(h1, tmp_path / "down.received", 7002)
    h1.cmd(f"sf {tmp_path / 'up'} 10.0.0.2 7001")
    h2.cmd(f"sf {tmp_path / 'down'} 10.0.0.1 7002")
    h2.expect(f"recvfile done:  read {MIB} bytes total\n", start=m2, timeout=30)
    h1.expect(f"recvfile done:  read {MIB} bytes total\n", start=m1, timeout=30)
    for node, port in ((h1, 7002), (h2, 7001)):
        assert node.wait_until(lambda: not listener_on(node, port), timeout=10, interval=0.1)
    assert (tmp_path / "up.received").read_bytes() == up
    assert (tmp_path / "down.received").read_bytes() == down


def test_both_sides_close_and_the_port_serves_again(net, tmp_path):
    n = net(TWO_HOSTS, log_level="info")
    h1, h2 = n["h1"], n["h2"]
    transfer(h1, h2, "10.0.0.2", payload(5000), tmp_path, name="first")
    h2.expect_err('msg="recvfile: listening for connections..."')
    h2.expect_err('msg="connection closed, ending recvfile"')
    # The receiver's close finishes at once; the sender's after the time-wait.
    h2.expect("v_shutdown() returned 0\n> ", timeout=10)
    h1.expect_err(r'msg="Socket reached state TIME_WAIT, exiting sendfile thread\n"', timeout=10)
    # Both ends log how long the transfer took and its rate.
    for node, what in ((h1, "sendfile"), (h2, "recvfile")):
        assert re.search(rf'msg="{what}: transfer done" bytes=5000 seconds=\d+\.\d{{3}} '
                         r'mbit_per_s=\d+\.\d\d\n', node.stderr())
    transfer(h1, h2, "10.0.0.2", payload(3000), tmp_path, name="second")
    # And a plain listener on the same port once the second rf is done.
    assert "Created listen socket with ID" in h2.run(f"a {PORT}", "Created listen socket")


def connection_rows(node, port):
    return [r for r in socket_rows(node) if r[5] != "LISTEN" and port in (r[2], r[4])]


def test_missing_file_opens_no_connection(net, tmp_path):
    n = net(TWO_HOSTS)
    h1, h2 = n["h1"], n["h2"]
    missing = tmp_path / "no-such-file"
    rmark = start_rf(h2, tmp_path / "out")
    h1.run(f"sf {missing} 10.0.0.2 {PORT}",
           f"unable to read file: open {missing}: no such file or directory\n")
    assert connection_rows(h1, PORT) == []
    assert connection_rows(h2, PORT) == []
    assert "client connected" not in h2.stdout(rmark)
    assert listener_on(h2, PORT)


def test_read_failure_resets_the_connection_and_the_receiver_keeps_nothing(net, tmp_path):
    n = net(TWO_HOSTS)
    h1, h2 = n["h1"], n["h2"]
    directory = tmp_path / "a-directory"
    directory.mkdir()
    rmark = start_rf(h2, tmp_path / "out")
    out = h1.run(f"sf {directory} 10.0.0.2 {PORT}", " reset\n", timeout=HANDSHAKE_TIMEOUT)
    assert re.search(rf"Sendfile error: read {directory}: is a directory after 0 bytes; "
                     r"socket (\d+) reset\n", out), out
    # The receiver must not take a cut-off stream for a whole file, nor wait for the rest.
    h2.expect("Recvfile error: connection reset\n", start=rmark)
    assert "recvfile done" not in h2.stdout()
    assert not (tmp_path / "out").exists()
    assert h2.wait_until(lambda: connection_rows(h2, PORT) == [], timeout=5)
    assert connection_rows(h1, PORT) == []


@pytest.mark.slow
def test_send_where_nothing_listens(net, tmp_path):
    n = net(TWO_HOSTS)
    h1 = n["h1"]
    src = tmp_path / "f"
    src.write_bytes(b"x" * 10)
    mark = h1.cmd(f"sf {src} 10.0.0.2 {PORT}")
    # The shell stays usable while the handshake retries.
    assert h1.wait_until(lambda: [r[5] for r in connection_rows(h1, PORT)] == ["SYN_SENT"])
    out = h1.expect("Sendfile error: destination port does not exist\n", start=mark, timeout=25)
    assert "Sent" not in out
    assert connection_rows(h1, PORT) == []


def test_argument_errors(net):
    n = net(TWO_HOSTS)
    h1 = n["h1"]
    wait_ready(h1)
    cases = {
        "sf": "Usage: sf <filename> <ip> <port>\n",
        "sf f 10.0.0.2": "Usage: sf <filename> <ip> <port>\n",
        "sf f 10.0.0.300 80": "<ip> must be an IP address in dotted quad notation\n",
        "sf f 10.0.0.2 65536": "<port> must be a 16-bit unsigned integer\n",
        "sf f 10.0.0.2 -1": "<port> must be a 16-bit unsigned integer\n",
        "rf": "Usage: rf <filename> <port>\n",
        "rf f": "Usage: rf <filename> <port>\n",
        "rf f 80 extra": "Usage: rf <filename> <port>\n",
        "rf f x": "Port must be a 16-bit unsigned integer\n",
        "rf f 70000": "Port must be a 16-bit unsigned integer\n",
    }
    for line, want in cases.items():
        assert output_of(h1, line) == want, line
    # None of them opened anything.
    assert socket_rows(h1) == []


def test_receive_failures_end_the_transfer_and_the_node_goes_on(net, tmp_path):
    n = net(TWO_HOSTS)
    h1, h2 = n["h1"], n["h2"]
    # The port is taken by a listener.
    h2.run(f"a {PORT}", "Created listen socket")
    h2.run(f"rf {tmp_path / 'x'} {PORT}", "Recvfile error: port already in use\n")
    # The operator closes rf's listener while it waits for a client.
    start_rf(h2, tmp_path / "y", 7001)
    lsid = [r[0] for r in socket_rows(h2) if r[2] == 7001][0]
    h2.run(f"cl {lsid}", "Recvfile error: connection closed\n")
    # The file cannot be created: the transfer still completes and both sides close.
    bad = tmp_path / "no-such-dir" / "out"
    rmark = start_rf(h2, bad, 7002)
    src = tmp_path / "src"
    src.write_bytes(payload(3000))
    h1.cmd(f"sf {src} 10.0.0.2 7002")
    h2.expect(f"recvfile done:  read 3000 bytes total\n"
              f"Recvfile error: open {bad}: no such file or directory\n", start=rmark)
    h2.expect("v_shutdown() returned 0\n> ", start=rmark, timeout=10)
    assert h2.wait_until(lambda: connection_rows(h2, 7002) == [], timeout=5)
    assert not listener_on(h2, 7002)
    # Still a working node.
    transfer(h1, h2, "10.0.0.2", payload(2000), tmp_path, port=7003)


def listing(directory):
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*"))


def unstorable(tmp_path, kind):
    """A target that cannot be written, and the error rf reports for it."""
    if kind == "missing directory":
        target = tmp_path / "no-such-dir" / "out"
        return target, f"open {target}: no such file or directory"
    if kind == "path through a file":
        (tmp_path / "plain").write_bytes(b"not a directory")
        target = tmp_path / "plain" / "out"
        return target, f"open {target}: not a directory"
    if kind == "target is a directory":
        target = tmp_path / "a-directory"
        target.mkdir()
        (target / "kept").write_bytes(b"kept")
        return target, f"rename {target}: is a directory"
    assert kind == "read-only directory"
    if os.geteuid() == 0:
        pytest.skip("root writes into read-only directories")
    (tmp_path / "ro").mkdir(mode=0o555)
    target = tmp_path / "ro" / "out"
    return target, f"open {target}: permission denied"


@pytest.mark.parametrize("kind", ["missing directory", "path through a file",
                                  "target is a directory", "read-only directory"])
def test_file_that_cannot_be_stored_leaves_nothing(net, tmp_path, kind):
    n = net(TWO_HOSTS)
    h1, h2 = n["h1"], n["h2"]
    target, error = unstorable(tmp_path, kind)
    src = tmp_path / "src"
    data = payload(100000)
    src.write_bytes(data)
    before = listing(tmp_path)
    rmark = start_rf(h2, target)
    h1.cmd(f"sf {src} 10.0.0.2 {PORT}")
    # The whole stream is still read, so that the sender finishes and both sides close.
    h2.expect(f"recvfile done:  read {len(data)} bytes total\nRecvfile error: {error}\n",
              start=rmark, timeout=30)
    assert h2.wait_until(lambda: not listener_on(h2, PORT), timeout=10, interval=0.1)
    assert listing(tmp_path) == before


def limit_file_size(limit):
    """For Popen: files the node writes may not grow beyond `limit` bytes (EFBIG, no signal)."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def test_write_failure_keeps_the_old_file_and_leaves_nothing_else(tmp_path, launch):
    paths = build_net(tmp_path, TWO_HOSTS)
    h1 = launch(paths["h1"], name="h1")
    h2 = launch(paths["h2"], name="h2", preexec_fn=limit_file_size(MIB))
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    target = inbox / "out"
    target.write_bytes(b"old contents")
    data = payload(3 * MIB)
    src = tmp_path / "src"
    src.write_bytes(data)
    rmark = start_rf(h2, target)
    smark = h1.cmd(f"sf {src} 10.0.0.2 {PORT}")
    h1.expect(f"Sent {len(data)} total bytes\n", start=smark, timeout=30)
    h2.expect(f"recvfile done:  read {len(data)} bytes total\n"
              f"Recvfile error: write {target}: file too large\n", start=rmark, timeout=30)
    assert h2.wait_until(lambda: not listener_on(h2, PORT), timeout=10, interval=0.1)
    assert target.read_bytes() == b"old contents"
    assert listing(inbox) == ["out"]


def sanitized(pid):
    maps = open(f"/proc/{pid}/maps").read()
    return any(lib in maps for lib in ("libasan", "libtsan"))


def peak_memory_kib(pid):
    status = open(f"/proc/{pid}/status").read()
    return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))


def test_receiving_a_large_file_keeps_memory_bounded(net, tmp_path):
    n = net(TWO_HOSTS)
    h1, h2 = n["h1"], n["h2"]
    wait_ready(h2)
    if sanitized(h2.proc.pid):
        pytest.skip("sanitizer runtimes hold freed memory back")
    transfer(h1, h2, "10.0.0.2", payload(64 * MIB), tmp_path, timeout=120)
    # Bytes go to the file as they arrive: far less than the file is ever held at once.
    assert peak_memory_kib(h2.proc.pid) < 24 * 1024


# --- over a lossy link ---------------------------------------------------------------------

@pytest.fixture
def impaired_net(tmp_path, launch):
    """impaired_net(*relay_options): h1 and h2 whose link runs through the impairment relay."""
    relays = []

    def _make(*options):
        paths = build_net(tmp_path, TWO_HOSTS)
        a_listen, b_listen = free_udp_ports(2)
        _, h1_port = udp_endpoint(paths["h1"], "if0")
        _, h2_port = udp_endpoint(paths["h2"], "if0")
        for name, peer_ip, relay_port in (("h1", "10.0.0.2", a_listen),
                                          ("h2", "10.0.0.1", b_listen)):
            lines = [f"neighbor {peer_ip} at 127.0.0.1:{relay_port} via if0"
                     if line.startswith("neighbor ") else line
                     for line in paths[name].read_text().splitlines()]
            paths[name].write_text("\n".join(lines) + "\n")
        relays.append(Relay(a_listen, h1_port, b_listen, h2_port, *options))
        return {name: launch(path, name=name) for name, path in paths.items()}, relays[-1]

    yield _make
    for relay in relays:
        relay.stop()


LOSSY = ("--loss", "0.02", "--dup", "0.02", "--reorder", "0.02")


def lossy_transfer(impaired_net, relay_options, data, tmp_path, extra="", attempts=3):
    """A transfer from h1 to h2 through the relay; returns the relay. A sender gives up when
    three resends in a row (or their acknowledgements) are lost: rare at 2% loss (none in 640
    runs of 1 MiB), about one run in five at 10%. Such a run starts again on fresh nodes, within
    the run's bound on restarts; any other failure fails at once."""
    for attempt in range(1, attempts + 1):
        n, relay = impaired_net(*relay_options)
        directory = tmp_path / f"attempt{attempt}"
        directory.mkdir()
        try:
            transfer(n["h1"], n["h2"], "10.0.0.2", data, directory, extra=extra, timeout=90)
            return relay
        except SenderGaveUp:
            relay.stop()
            if attempt == attempts:
                raise
            restart_after_give_up(os.environ.get("PYTEST_CURRENT_TEST", "").split(" ")[0])


@pytest.mark.parametrize("extra", ["", " tahoe"], ids=["plain", "tahoe"])
def test_file_over_a_lossy_link(impaired_net, tmp_path, extra):
    relay = lossy_transfer(impaired_net, LOSSY, payload(MIB), tmp_path, extra=extra)
    relay.stop()
    total = relay.counters("total")
    # The link really was lossy, in both directions.
    assert total["a->b"]["dropped"] > 0 and total["a->b"]["duplicated"] > 0
    assert total["a->b"]["reordered"] > 0 and total["b->a"]["dropped"] > 0


@pytest.mark.parametrize("seed", range(1, 11))
def test_lossy_transfers_are_byte_exact_whatever_the_seed(impaired_net, tmp_path, seed):
    # Losses around the end of the handshake used to leave holes at the start of the stream.
    options = ("--loss", "0.02", "--dup", "0.01", "--reorder", "0.03", "--seed", str(seed))
    lossy_transfer(impaired_net, options, payload(200000, seed), tmp_path)


def test_file_to_the_nodes_own_address(net, tmp_path):
    h1 = net(TWO_HOSTS)["h1"]
    transfer(h1, h1, "10.0.0.1", payload(MIB), tmp_path)
