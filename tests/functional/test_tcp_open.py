"""Listening, connecting and the socket listing, on real nodes."""

import re

import pytest

from conftest import HOST_ROUTER_HOST, TWO_HOSTS
from tcp_helpers import (connect, listen, open_pair, read_exact, send, socket_rows, wait_state,
                         HANDSHAKE_TIMEOUT)

HEADER = "SID      LAddr LPort      RAddr RPort       Status\n"


def client_port(node, sid):
    return next(r[2] for r in socket_rows(node) if r[0] == sid)


def test_listen_connect_exact_lines_and_listing(net):
    nodes = net(TWO_HOSTS)
    h1, h2 = nodes["h1"], nodes["h2"]
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    m1 = h1.mark()
    assert h2.run("c 10.0.0.1 9999", "\n", timeout=HANDSHAKE_TIMEOUT) == \
        "Created new socket with ID 0\n"
    h1.expect("New connection on socket 0 => created new socket 1\n", start=m1)

    port = client_port(h2, 0)
    assert 1024 <= port <= 65535
    assert h1.run("ls", "ESTABLISHED\n") == (
        HEADER
        + "  0    0.0.0.0  9999    0.0.0.0     0       LISTEN\n"
        + f"  1   10.0.0.1  9999   10.0.0.2 {port:5d}  ESTABLISHED\n")
    assert h2.run("ls", "ESTABLISHED\n") == (
        HEADER + f"  0   10.0.0.2 {port:5d}   10.0.0.1  9999  ESTABLISHED\n")


def test_connection_across_a_router(net):
    nodes = net(HOST_ROUTER_HOST)
    h1, r1, h2 = nodes["h1"], nodes["r1"], nodes["h2"]
    server_sid, client_sid = open_pair(h2, h1, "10.1.0.2", port=80)
    assert (server_sid, client_sid) == (1, 0)
    port = client_port(h1, 0)
    assert socket_rows(h2)[1] == (1, "10.1.0.2", 80, "10.0.0.1", port, "ESTABLISHED")
    assert socket_rows(h1) == [(0, "10.0.0.1", port, "10.1.0.2", 80, "ESTABLISHED")]
    assert socket_rows(r1) == []
    send(h1, 0, "over the router")
    assert read_exact(h2, 1, 15) == "over the router"
    send(h2, 1, "and back")
    assert read_exact(h1, 0, 8) == "and back"


def test_listen_port_in_use_port_beyond_16_bits_and_relisten_after_close(net):
    h1 = net(TWO_HOSTS)["h1"]
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    assert h1.run("a 9999", "\n") == "VAccept error: port already in use\n"
    # A port beyond 16 bits is refused, never wrapped; neither failed listen consumed a SID.
    assert h1.run("a 70000", "\n") == "<port> has to be an integer\n"
    assert h1.run("a 4464", "\n") == "Created listen socket with ID 1\n"
    assert [r[2] for r in socket_rows(h1)] == [9999, 4464]
    h1.cmd("cl 0")
    assert h1.run("a 9999", "\n") == "Created listen socket with ID 2\n"
    assert [(r[0], r[2]) for r in socket_rows(h1)] == [(1, 4464), (2, 9999)]


ARGUMENT_ERRORS = [
    ("a", "format should be: a <port>\n"),
    ("a 1 2", "format should be: a <port>\n"),
    ("a x1", "<port> has to be an integer\n"),
    ("c", "Usage: c <ip> <port>\n"),
    ("c 10.0.0.2", "Usage: c <ip> <port>\n"),
    ("c nohost 80", "<vip> must be an IPv4 address (eg. 1.2.3.4)\n"),
    ("c 10.0.0.2 65536", "<port> must be a 16-bit unsigned integer\n"),
    ("c 10.0.0.2 +80", "<port> must be a 16-bit unsigned integer\n"),
    ("c 10.0.0.2 -1", "<port> must be a 16-bit unsigned integer\n"),
    ("s", "Usage: s <socket ID> <data>\n"),
    ("s 1", "Usage: s <socket ID> <data>\n"),
    ("s x hi", "<socket ID> must be an integer\n"),
    ("s 5 hi", "socket not found\n"),
    ("s 0 hi", "socket not found\n"),  # 0 is the listener
    ("r 1", "Usage: r <socket ID> <numbytes> [y|n]\n"),
    ("r x 1", "<socket ID> must be an integer\n"),
    ("r 1 1.5", "<numbytes> must be an integer\n"),
    ("r 1 5 yes", "invalid option\n"),
    ("r 7 5", "socket not found\n"),
    ("r 0 5", "socket not found\n"),
    ("sd", "Usage: sd <socket ID> [read|write|both]\n"),
    ("sd x", "<socket ID> must to be an integer\n"),
    ("sd 7", "socket not found\n"),
    ("sd 7 bogus", "socket not found\n"),
    ("sd 0", "socket not found\n"),
    ("cl", "Usage: cl <socket ID>\n"),
    ("cl x", "<socket ID> has to be an integer\n"),
    ("cl 7", "socket not found\n"),
]


def test_argument_errors(net):
    h1 = net(TWO_HOSTS)["h1"]
    listen(h1, 9999)
    listing = HEADER + "  0    0.0.0.0  9999    0.0.0.0     0       LISTEN\n"
    for line, expected in ARGUMENT_ERRORS:
        mark = h1.cmd(line)
        h1.expect(expected, start=mark)
        h1.run("ls", "LISTEN\n")
        # The command's whole output is the one text, and the table is unchanged.
        assert h1.stdout(mark) == expected + listing, line
    # A SID beyond 16 bits names no socket, never wrapped onto the listener 0.
    assert h1.run("cl 65536", "\n") == "socket not found\n"
    assert [r[0] for r in socket_rows(h1)] == [0]


def test_connection_to_own_address(net):
    h1 = net(TWO_HOSTS)["h1"]
    lsid = listen(h1, 9999)
    server_sid, client_sid = connect(h1, h1, "10.0.0.1", 9999, lsid)
    assert (client_sid, server_sid) == (1, 2)
    rows = {r[0]: r for r in socket_rows(h1)}
    port = rows[1][2]
    assert rows[1] == (1, "10.0.0.1", port, "10.0.0.1", 9999, "ESTABLISHED")
    assert rows[2] == (2, "10.0.0.1", 9999, "10.0.0.1", port, "ESTABLISHED")
    send(h1, client_sid, "to myself")
    assert read_exact(h1, server_sid, 9) == "to myself"
    data = "x" * 5000
    send(h1, server_sid, data)
    assert read_exact(h1, client_sid, 5000) == data
    mark = h1.cmd(f"cl {client_sid}")
    wait_state(h1, server_sid, "CLOSE_WAIT")
    h1.cmd(f"cl {server_sid}")
    h1.expect("v_shutdown() returned 0\n> ", start=mark, count=2, timeout=20)
    wait_state(h1, client_sid, None, timeout=5)
    wait_state(h1, server_sid, None, timeout=5)


@pytest.mark.slow
def test_connect_where_nothing_listens_gives_up_after_retries(net):
    h1, h2 = (lambda n: (n["h1"], n["h2"]))(net(TWO_HOSTS, log_level="warn"))
    mark = h1.cmd("c 10.0.0.2 9999")
    h1.expect("VConnect error: destination port does not exist\n", start=mark, timeout=30)
    assert h1.stdout(mark) == "VConnect error: destination port does not exist\n"
    # stderr is read by its own thread: wait for the last retry line there too.
    h1.expect_err('msg="VConnect retry attempt" count=3')
    counts = re.findall(r'msg="VConnect retry attempt" count=(\d)', h1.stderr())
    assert counts == ["0", "1", "2", "3"]
    assert socket_rows(h1) == []
    # The failed connect used SID 0; the next socket gets 1.
    assert h2.run("a 9999", "\n") == "Created listen socket with ID 0\n"
    assert h1.run("a 80", "\n") == "Created listen socket with ID 1\n"
