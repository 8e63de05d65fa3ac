"""Helpers for TCP functional tests: opening connections and moving data through the shell."""

import random
import re
import string

from conftest import scaled

# The handshake and close procedures retry every few seconds; waits allow for one retry.
HANDSHAKE_TIMEOUT = 10


def listen(node, port):
    """Types `a port` and returns the listener's SID."""
    out = node.run(f"a {port}", "Created listen socket with ID ")
    return int(re.search(r"Created listen socket with ID (\d+)\n", out).group(1))


def connect(server, client, server_ip, port, listener_sid):
    """`c` from the client to a listening server; returns (server_sid, client_sid)."""
    smark = server.mark()
    out = client.run(f"c {server_ip} {port}", "Created new socket with ID ",
                     timeout=HANDSHAKE_TIMEOUT)
    client_sid = int(re.search(r"Created new socket with ID (\d+)\n", out).group(1))
    return accepted(server, listener_sid, smark), client_sid


def accepted(server, listener_sid, mark):
    """The SID of the connection the listener accepted after stdout position `mark`."""
    pattern = rf"New connection on socket {listener_sid} => created new socket (\d+)\n"
    server.out.wait_for(lambda d: re.search(pattern.encode(), d[mark:]), HANDSHAKE_TIMEOUT)
    m = re.search(pattern, server.stdout(mark))
    assert m, f"server never accepted:\n{server.stdout(mark)}"
    return int(m.group(1))


def open_pair(server, client, server_ip, port=9999):
    """Listen on the server, connect from the client; returns (server_sid, client_sid)."""
    lsid = listen(server, port)
    return connect(server, client, server_ip, port, lsid)


def random_text(n, seed=1):
    """n bytes of letters and digits (no blanks, so the shell keeps them as one word)."""
    rng = random.Random(seed)
    alphabet = string.ascii_letters + string.digits
    return "".join(rng.choice(alphabet) for _ in range(n))


def send(node, sid, data, timeout=10):
    """`s sid data`; waits for the Wrote line and checks its count."""
    out = node.run(f"s {sid} {data}", "Wrote ", timeout=timeout)
    m = re.search(r"Wrote (\d+) bytes\n", out)
    assert m and int(m.group(1)) == len(data.encode()), out
    return out


def start_read(node, sid, n):
    """Types `r sid n y` (the node's shell waits in it until n bytes came); returns a handle."""
    return (node, n, node.cmd(f"r {sid} {n} y"))


def finish_read(handle, timeout=20):
    """Waits for the read started by start_read; returns the n bytes (as text)."""
    node, n, start = handle
    prefix = f"Read {n} bytes: "
    ok = node.out.wait_for(
        lambda d: (i := d.find(prefix.encode(), start)) >= 0
        and len(d) >= i + len(prefix) + n + 1, timeout)
    text = node.stdout(start)
    assert ok, f"{node.name}: no full read of {n} bytes within {timeout}s: {text[:300]!r}"
    i = text.index(prefix) + len(prefix)
    assert text[i + n] == "\n", text[i - len(prefix): i + n + 1][-200:]
    return text[i:i + n]


def read_exact(node, sid, n, timeout=20):
    """`r sid n y` and returns the n bytes read (as text)."""
    return finish_read(start_read(node, sid, n), timeout)


def socket_rows(node):
    """The `ls` listing as a list of (sid, laddr, lport, raddr, rport, status)."""
    out = node.run("ls", "Status\n")
    header = out.index("Status\n") + len("Status\n")
    rows = []
    for line in out[header:].splitlines():
        words = line.split()
        if len(words) != 6 or not words[0].isdigit():
            break
        rows.append((int(words[0]), words[1], int(words[2]), words[3], int(words[4]), words[5]))
    return rows


def state_of(node, sid):
    for row in socket_rows(node):
        if row[0] == sid:
            return row[5]
    return None


def wait_state(node, sid, state, timeout=10):
    """Polls `ls` until socket `sid` shows `state` (None: until it is gone)."""
    ok = node.wait_until(lambda: state_of(node, sid) == state, timeout=timeout, interval=0.2)
    assert ok, f"{node.name}: socket {sid} not {state}: {socket_rows(node)}"


__all__ = ["scaled"]
