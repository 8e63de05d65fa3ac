"""Many connections at once, driven through the shell in batches: every command of a batch is
typed in one write and the wait is for the count of answers. Used by test_tcp_scale.py and by
bench/scale.py (which runs the same path at 10,000 connections).
"""

import re
import resource
import selectors
import time

from conftest import scaled
from tcp_helpers import listen

ROW = re.compile(r"^ *(\d+) +(\S+) +(\d+) +(\S+) +(\d+) +(\S+)$", re.M)
READ = re.compile(r"Read (\d+) bytes: (.*)\n")


def wait_count(node, start, needle, count, timeout):
    """Waits until `needle` occurs `count` times in stdout after `start`; returns that text."""
    raw = needle.encode()
    if not node.out.wait_for(lambda d: d.count(raw, start) >= count, timeout):
        text = node.stdout(start)
        raise AssertionError(f"{node.name}: {text.count(needle)} of {count} {needle!r} within "
                             f"{timeout}s\n--- stdout tail ---\n{text[-2000:]}\n"
                             f"--- stderr tail ---\n{node.stderr()[-2000:]}")
    return node.stdout(start)


def batch(node, lines, needle, timeout):
    """Types every line in one write; waits for one `needle` per line; returns the output."""
    start = node.mark()
    node.proc.stdin.write("".join(line + "\n" for line in lines).encode())
    node.proc.stdin.flush()
    return wait_count(node, start, needle, len(lines), timeout)


def listing(node, rows, timeout=10):
    """`ls` of a table of `rows` rows; returns (seconds from the command to its last row,
    [(sid, laddr, lport, raddr, rport, status)])."""
    begin = time.monotonic()
    start = node.cmd("ls")
    text = wait_count(node, start, "\n", rows + 1, timeout)
    seconds = time.monotonic() - begin
    table = [(int(s), la, int(lp), ra, int(rp), st) for s, la, lp, ra, rp, st in ROW.findall(text)]
    assert len(table) == rows, f"{node.name}: ls has {len(table)} rows, expected {rows}"
    return seconds, table


def open_many(client, server, server_ip, port, lsid, count, timeout):
    """`count` connections from the client to the server's listener `lsid` on `port`."""
    start = server.mark()
    batch(client, [f"c {server_ip} {port}"] * count, "Created new socket with ID ", timeout)
    wait_count(server, start, f"New connection on socket {lsid} => created new socket ", count,
               timeout)


def pair_up(client_table, server_table, client_ip):
    """[(client SID, server SID, client port)] for the connections found ESTABLISHED in both
    listings, matched by the client's port."""
    server_side = {rport: sid for sid, _, _, raddr, rport, st in server_table
                   if raddr == client_ip and st == "ESTABLISHED"}
    return [(sid, server_side[lport], lport) for sid, _, lport, _, _, st in client_table
            if st == "ESTABLISHED" and lport in server_side]


def exchange(sender, receiver, transfers, timeout):
    """transfers: [(sender SID, receiver SID, text)]. Every `s` is typed on the sender, then
    every `r sid len y` on the receiver; returns the texts read, in the order of `transfers`."""
    batch(sender, [f"s {s} {text}" for s, _, text in transfers], "Wrote ", timeout)
    out = batch(receiver, [f"r {r} {len(text)} y" for _, r, text in transfers], "Read ",
                timeout)
    return [text for _, text in READ.findall(out)]


def lines_both_ways(h1, h2, count, timeout):
    """h1 has `count` connections to h2's listener: both list them (every row), then a line goes
    over each, h1 -> h2 and back. Returns (pairs found ESTABLISHED on both ends, whether every
    line arrived as sent)."""
    _, h1_table = listing(h1, count, timeout)
    _, h2_table = listing(h2, count + 1, timeout)
    pairs = pair_up(h1_table, h2_table, h1_table[0][1])
    there = [(c, s, f"to-h2-{port}") for c, s, port in pairs]
    back = [(s, c, f"to-h1-{port}") for c, s, port in pairs]
    ok = exchange(h1, h2, there, timeout) == [text for _, _, text in there]
    ok = exchange(h2, h1, back, timeout) == [text for _, _, text in back] and ok
    return pairs, ok


def kernel_bytes_both_ways(node, clients, kernel_ip, timeout):
    """The node lists its connections (every row, its listener too), reads what each
    KernelClients socket sent and answers "n<port>". Returns (the connections from kernel_ip
    found ESTABLISHED as [(sid, port)], whether every text arrived as sent both ways)."""
    _, table = listing(node, len(clients.sockets) + 1, timeout)
    conns = [(sid, rport) for sid, _, _, raddr, rport, st in table
             if raddr == kernel_ip and st == "ESTABLISHED"]
    out = batch(node, [f"r {sid} {len(f'k{port}')} y" for sid, port in conns], "Read ", timeout)
    ok = [text for _, text in READ.findall(out)] == [f"k{port}" for _, port in conns]
    batch(node, [f"s {sid} n{port}" for sid, port in conns], "Wrote ", timeout)
    differ = clients.receive(lambda s: f"n{s.getsockname()[1]}", timeout)
    return conns, ok and not differ


def raise_open_files(count):
    """Lets this process hold `count` more descriptors (up to the hard limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = soft + count
    if hard != resource.RLIM_INFINITY:
        want = min(want, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))


class KernelClients:
    """`count` kernel sockets of the namespace `ns` connected to addr:port at once (non-blocking
    connects, completed under epoll), each of which sends "k<its port>"."""

    def __init__(self, ns, addr, port, count, timeout):
        raise_open_files(count + 64)
        self.sockets = []
        sel = selectors.DefaultSelector()
        try:
            for _ in range(count):
                s = ns.socket()
                s.setblocking(False)
                self.sockets.append(s)
                s.connect_ex((addr, port))
                sel.register(s, selectors.EVENT_WRITE)
            pending = len(self.sockets)
            deadline = time.monotonic() + scaled(timeout)
            while pending and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=0.5):
                    sel.unregister(key.fileobj)
                    pending -= 1
                    err = key.fileobj.getsockopt(1, 4)  # SOL_SOCKET, SO_ERROR
                    if err:
                        raise AssertionError(f"a kernel connect failed: errno {err}")
            if pending:
                raise AssertionError(f"{pending} of {count} kernel connects pending after "
                                     f"{timeout}s")
        finally:
            sel.close()
        for s in self.sockets:
            s.send(self.text(s).encode())

    @staticmethod
    def text(s):
        return f"k{s.getsockname()[1]}"

    def receive(self, expected, timeout):
        """Reads on every socket until it has `expected(socket)`; returns the sockets whose bytes
        differed."""
        want = {s: expected(s).encode() for s in self.sockets}
        got = {s: b"" for s in self.sockets}
        sel = selectors.DefaultSelector()
        for s in self.sockets:
            sel.register(s, selectors.EVENT_READ)
        deadline = time.monotonic() + scaled(timeout)
        pending = len(self.sockets)
        try:
            while pending and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=0.5):
                    s = key.fileobj
                    chunk = s.recv(4096)
                    got[s] += chunk
                    if not chunk or len(got[s]) >= len(want[s]):
                        sel.unregister(s)
                        pending -= 1
        finally:
            sel.close()
        return [s for s in self.sockets if got[s] != want[s]]

    def close(self):
        for s in self.sockets:
            s.close()
