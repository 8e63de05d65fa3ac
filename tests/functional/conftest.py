"""Helpers for functional tests: real ipnode processes on 127.0.0.1 driven through stdin."""

import fcntl
import os
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BIN = os.environ.get("IPNODE_BIN") or str(REPO / "build" / "ipnode")
# Sanitizer builds run slower; every wait scales with this factor.
FACTOR = float(os.environ.get("IPNODE_TIMEOUT_FACTOR", "1"))


def scaled(seconds):
    return seconds * FACTOR


class Stream:
    """Collects one pipe's bytes on a thread; waits on a condition, never a fixed sleep."""

    def __init__(self, pipe):
        self.data = b""
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._pump, args=(pipe,), daemon=True)
        self.thread.start()

    def _pump(self, pipe):
        while True:
            chunk = pipe.read1(65536) if hasattr(pipe, "read1") else pipe.read(1)
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def text(self, start=0):
        with self.cond:
            return self.data[start:].decode("utf-8", "replace")

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + scaled(timeout)
        with self.cond:
            while True:
                if predicate(self.data):
                    return True
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.closed and not predicate(self.data)):
                    return predicate(self.data)
                self.cond.wait(min(remaining, 0.5))


class Node:
    """One ipnode process with its stdin as a pipe."""

    def __init__(self, config, log_level=None, extra_args=None, name=None, preexec_fn=None,
                 wrap=None):
        """wrap: turns the command line into the one to start (e.g. inside a namespace)."""
        args = [BIN]
        if config is not None:
            args += ["-config", str(config)]
        if log_level:
            args += ["-log-level", log_level]
        args += list(extra_args or [])
        self.name = name or (Path(config).stem if config else "node")
        self.proc = subprocess.Popen(
            wrap(args) if wrap else args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=preexec_fn,
        )
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)

    # --- driving -----------------------------------------------------------------
    def cmd(self, line):
        """Types one command line; returns the stdout position before it for expect()."""
        mark = self.mark()
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        return mark

    def mark(self):
        with self.out.cond:
            return len(self.out.data)

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    # --- observing ---------------------------------------------------------------
    def stdout(self, start=0):
        return self.out.text(start)

    def stderr(self, start=0):
        return self.err.text(start)

    def expect(self, text, start=0, timeout=5, count=1):
        """Waits until `text` occurs `count` times in stdout after `start`; returns stdout."""
        needle = text.encode() if isinstance(text, str) else text
        ok = self.out.wait_for(lambda d: d[start:].count(needle) >= count, timeout)
        if not ok:
            raise AssertionError(
                f"{self.name}: {text!r} not seen in stdout within {timeout}s\n"
                f"--- stdout ---\n{self.stdout(start)}\n--- stderr ---\n{self.stderr()[-4000:]}"
            )
        return self.stdout(start)

    def expect_err(self, text, start=0, timeout=5):
        needle = text.encode()
        if not self.err.wait_for(lambda d: needle in d[start:], timeout):
            raise AssertionError(
                f"{self.name}: {text!r} not seen in stderr within {timeout}s\n"
                f"--- stderr ---\n{self.stderr(start)[-4000:]}"
            )
        return self.stderr(start)

    def run(self, line, until, timeout=5):
        """Types a command and waits for `until` in the output that follows it."""
        return self.expect(until, start=self.cmd(line), timeout=timeout)

    def wait_until(self, predicate, timeout=5, interval=0.05):
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(interval)
        return predicate()

    def wait_exit(self, timeout=10):
        try:
            return self.proc.wait(timeout=scaled(timeout))
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} did not exit within {timeout}s")

    def stop(self):
        if self.proc.poll() is None:
            self.close_stdin()
            try:
                self.proc.wait(timeout=scaled(3))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.thread.join(timeout=2)
        self.err.thread.join(timeout=2)


# Test processes running at once (pytest runs in several worktrees, or in parallel) each own a
# block of UDP ports, claimed by a lock on a file that the process holds until it ends: no two
# of them hand out the same port. The blocks lie below the kernel's ephemeral range, where no
# port-0 socket lands. Inside its block a process hands out ports in turn, skipping any that
# something else holds now; a stopped node's ports come round again.
PORT_SPACE = (10000, 32000)
PORT_BLOCK = 1000
PORT_LOCKS = Path(tempfile.gettempdir()) / "ipnode-test-ports"


class PortBlock:
    def __init__(self):
        PORT_LOCKS.mkdir(exist_ok=True)
        blocks = (PORT_SPACE[1] - PORT_SPACE[0]) // PORT_BLOCK
        for i in range(blocks):
            block = (os.getpid() + i) % blocks
            lock = open(PORT_LOCKS / f"block{block}.lock", "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                lock.close()
                continue
            self.lock_file = lock  # held open: the lock lasts as long as this process
            self.first = PORT_SPACE[0] + block * PORT_BLOCK
            break
        else:
            raise RuntimeError(f"all {blocks} test port blocks are held by other test processes")
        self.next = 0
        self.mutex = threading.Lock()

    def take(self, count, consecutive=False):
        """`count` ports of this block that are free now; consecutive ones if asked."""
        if count > PORT_BLOCK:
            raise ValueError(f"{count} ports do not fit a block of {PORT_BLOCK}")
        with self.mutex:
            ports = []
            for _ in range(PORT_BLOCK):
                if consecutive:
                    if self.next + count > PORT_BLOCK:
                        self.next = 0
                    ports = [self.first + self.next + i for i in range(count)]
                    self.next += count
                    if _all_free(ports):
                        return ports
                    continue
                port = self.first + self.next
                self.next = (self.next + 1) % PORT_BLOCK
                if port not in ports and _all_free([port]):
                    ports.append(port)
                    if len(ports) == count:
                        return ports
        raise RuntimeError(f"no {count} free UDP ports in {self.first}..{self.first + PORT_BLOCK - 1}")


def _all_free(ports):
    socks = []
    try:
        for port in ports:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            socks.append(s)
            s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        for s in socks:
            s.close()


_port_block = None


def port_block():
    global _port_block
    if _port_block is None:
        _port_block = PortBlock()
    return _port_block


def free_udp_ports(n):
    """`n` UDP ports on 127.0.0.1 that no other test process hands out."""
    return port_block().take(n)


def free_port_range(count):
    """The first of `count` consecutive such ports."""
    return port_block().take(count, consecutive=True)[0]


def build_net(directory, nodes):
    """Writes one configuration file per node and returns {name: path}.

    nodes: {name: {"ifs": [(ifname, "10.0.0.1/24", link)], "routes": [(prefix, next_hop)],
                   "tcp": "standard cubic"}} ("tcp" optional: the node's TCP defaults).
    Interfaces that share a link name are neighbours of each other. Every interface gets a
    UDP port on 127.0.0.1 of this test process's own block, so tests never collide.
    """
    directory = Path(directory)
    all_ifs = [(n, i) for n, node_def in nodes.items() for i in node_def["ifs"]]
    ports = free_udp_ports(len(all_ifs))
    endpoint = {}
    for (node, (ifname, cidr, link)), port in zip(all_ifs, ports):
        endpoint[(node, ifname)] = (cidr.split("/")[0], link, port)
    paths = {}
    for node, node_def in nodes.items():
        lines = []
        for ifname, cidr, link in node_def["ifs"]:
            lines.append(f"interface {ifname} {cidr} 127.0.0.1:{endpoint[(node, ifname)][2]}")
        for ifname, cidr, link in node_def["ifs"]:
            for (other, oif), (oip, olink, oport) in endpoint.items():
                if olink == link and (other, oif) != (node, ifname):
                    lines.append(f"neighbor {oip} at 127.0.0.1:{oport} via {ifname}")
        if node_def.get("tcp"):
            lines.append(f"tcp {node_def['tcp']}")
        if node_def.get("routes"):
            lines.append("routing static")
            for prefix, hop in node_def["routes"]:
                lines.append(f"route {prefix} via {hop}")
        path = directory / f"{node}.lnx"
        path.write_text("\n".join(lines) + "\n")
        paths[node] = path
    return paths


def udp_endpoint(config_path, ifname):
    """The (host, port) an interface of a written configuration binds."""
    for line in Path(config_path).read_text().splitlines():
        words = line.split()
        if len(words) >= 4 and words[0] == "interface" and words[1] == ifname:
            host, port = words[3].rsplit(":", 1)
            return host, int(port)
    raise KeyError(ifname)


# Common topologies -------------------------------------------------------------------
TWO_HOSTS = {
    "h1": {"ifs": [("if0", "10.0.0.1/24", "a")]},
    "h2": {"ifs": [("if0", "10.0.0.2/24", "a")]},
}

HOST_ROUTER_HOST = {
    "h1": {"ifs": [("if0", "10.0.0.1/24", "a")], "routes": [("0.0.0.0/0", "10.0.0.2")]},
    "r1": {"ifs": [("if0", "10.0.0.2/24", "a"), ("if1", "10.1.0.1/24", "b")]},
    "h2": {"ifs": [("if0", "10.1.0.2/24", "b")], "routes": [("0.0.0.0/0", "10.1.0.1")]},
}


@pytest.fixture
def launch():
    """Starts nodes and stops every one of them at the end of the test, pass or fail."""
    started = []

    def _launch(config, **kwargs):
        node = Node(config, **kwargs)
        started.append(node)
        return node

    yield _launch
    for node in started:
        node.stop()


@pytest.fixture
def net(tmp_path, launch):
    """net(topology) writes the configurations, starts every node, returns {name: Node}."""

    def _net(topology, log_level=None):
        paths = build_net(tmp_path, topology)
        return {name: launch(path, log_level=log_level, name=name) for name, path in paths.items()}

    return _net


# A lossy-link test starts its transfer again on fresh nodes when the sender gave up (every
# resend of one segment, or its acknowledgement, was lost). A restart now and then is chance;
# more of them in one run mean the sender gives up more often than it used to, and that fails
# the run instead of hiding behind the retries.
MAX_RESTARTS_PER_RUN = 3
restarts = []


def restart_after_give_up(what):
    """Records one restart of `what`; fails the test once the run has used all its restarts."""
    restarts.append(what)
    if len(restarts) > MAX_RESTARTS_PER_RUN:
        pytest.fail(f"{len(restarts)} restarts after a sender gave up in this run (at most "
                    f"{MAX_RESTARTS_PER_RUN}): {', '.join(restarts)}", pytrace=False)


def pytest_terminal_summary(terminalreporter):
    if restarts:
        terminalreporter.write_line(
            f"restarts after a sender gave up: {len(restarts)} of at most "
            f"{MAX_RESTARTS_PER_RUN} ({', '.join(restarts)})")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a test that waits out a full retry schedule (~20 s)")
