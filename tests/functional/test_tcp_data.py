"""Sending and receiving with s and r between real nodes."""

from conftest import HOST_ROUTER_HOST, TWO_HOSTS
from tcp_helpers import (finish_read, open_pair, random_text, read_exact, send, socket_rows,
                         start_read, wait_state)


def test_short_and_exact_reads_in_both_directions(net):
    nodes = net(TWO_HOSTS)
    h1, h2 = nodes["h1"], nodes["h2"]
    server, client = open_pair(h1, h2, "10.0.0.1")

    send(h2, client, "hello")
    # Mode n returns what is there, fewer bytes than asked.
    assert h1.run(f"r {server} 10", "\n") == "Read 5 bytes: hello\n"
    # Mode y waits until the whole count has arrived.
    mark = h1.cmd(f"r {server} 10 y")
    send(h2, client, "abc")
    send(h2, client, "defghij")
    assert h1.expect("abcdefghij\n", start=mark) == "Read 10 bytes: abcdefghij\n"

    # Runs of blanks are kept: the count is everything after the socket ID's blank.
    assert h1.run(f"s {server} a  b   c", "\n") == "Wrote 8 bytes\n"
    assert h2.run(f"r {client} 9", "\n") == "Read 8 bytes: a  b   c\n"

    # A read of 0 in mode n waits for data but takes nothing; in mode y it returns at once.
    assert h1.run(f"r {server} 0 y", "\n") == "Read 0 bytes: \n"
    assert h1.run(f"r {server} -5 y", "\n") == "Read 0 bytes: \n"
    assert h1.run(f"r {server} -5", "\n") == "<numbytes> must not be negative\n"
    send(h2, client, "z")
    assert h1.run(f"r {server} 0", "\n") == "Read 0 bytes: \n"
    assert h1.run(f"r {server} 1", "\n") == "Read 1 bytes: z\n"
    assert h1.run(f"sd {server} bogus", "\n") == "Supported options are <read | write | both>\n"


def test_more_than_the_ring_in_several_commands_read_back_exactly(net):
    nodes = net(TWO_HOSTS)
    h1, h2 = nodes["h1"], nodes["h2"]
    server, client = open_pair(h1, h2, "10.0.0.1")
    chunks = [random_text(30000, seed=i) for i in range(3)]
    for chunk in chunks:
        send(h2, client, chunk, timeout=20)
    # 90000 bytes went through a 65535-byte ring: the reads wrap around its end.
    assert read_exact(h1, server, 90000, timeout=30) == "".join(chunks)

    # One command longer than the send buffer is written in pieces.
    big = random_text(70000, seed=7)
    assert h1.run(f"s {server} {big}", "\n", timeout=30) == "Wrote 70000 bytes\n"
    assert read_exact(h2, client, 70000, timeout=30) == big


def test_zero_window_then_reading_lets_the_rest_arrive(net):
    nodes = net(TWO_HOSTS)
    h1, h2 = nodes["h1"], nodes["h2"]
    server, client = open_pair(h1, h2, "10.0.0.1")
    first = random_text(65535, seed=3)
    rest = random_text(5000, seed=4)
    # The peer's receive ring is full after the first command; nothing is read yet.
    send(h2, client, first, timeout=20)
    send(h2, client, rest, timeout=20)
    assert read_exact(h1, server, 65535, timeout=20) == first
    # The window reopens through the sender's one-byte probes.
    assert read_exact(h1, server, 5000, timeout=20) == rest


def test_read_after_the_peer_closed(net):
    nodes = net(TWO_HOSTS)
    h1, h2 = nodes["h1"], nodes["h2"]
    server, client = open_pair(h1, h2, "10.0.0.1")
    send(h2, client, "abc")
    h2.cmd(f"sd {client}")
    wait_state(h1, server, "CLOSE_WAIT")
    mark = h1.cmd(f"r {server} 10 y")
    assert h1.expect("reading error: EOF\n", start=mark) == \
        "Read 3 bytes: abc\nreading error: EOF\n"
    assert h1.run(f"r {server} 10", "\n") == "VRead error: EOF\n"
    assert h1.run(f"r {server} 10", "\n") == "VRead error: EOF\n"


def test_acceptance_200kb_across_a_router_then_full_close(net):
    nodes = net(HOST_ROUTER_HOST)
    h1, h2 = nodes["h1"], nodes["h2"]
    server, client = open_pair(h2, h1, "10.1.0.2")
    total = 200 * 1024
    chunks = [random_text(total // 8, seed=10 + i) for i in range(8)]
    reading = start_read(h2, server, total)
    for chunk in chunks:
        send(h1, client, chunk, timeout=30)
    assert finish_read(reading, timeout=60) == "".join(chunks)

    m1, m2 = h1.mark(), h2.mark()
    h1.cmd(f"cl {client}")
    wait_state(h2, server, "CLOSE_WAIT")
    h2.cmd(f"cl {server}")
    h2.cmd("cl 0")  # the listener
    assert h2.expect("v_shutdown() returned 0\n> ", start=m2, timeout=10)
    assert h1.expect("v_shutdown() returned 0\n> ", start=m1, timeout=20)
    assert h2.wait_until(lambda: socket_rows(h2) == [], timeout=5, interval=0.2)
    assert h1.wait_until(lambda: socket_rows(h1) == [], timeout=5, interval=0.2)
