"""The node as a service: its shell on a Unix socket (IPNODE_SHELL_SOCKET) and its status on
another (IPNODE_STATUS_SOCKET). Every client is served in turn, a quiet one gives the shell up
to the next, only the owner may connect, and a served path is never taken over."""

import os
import socket
import stat
import subprocess
import time

import pytest

from conftest import BIN, TWO_HOSTS, Stream, build_net, scaled
from iphelpers import LI_HEADER

TAKEN_OVER = b"[the shell was taken over by another client]\n"
LI_ANSWER = LI_HEADER.encode()


class Service:
    """One node without input, its shell and status on sockets in the test's folder."""

    def __init__(self, config, folder, name="node", umask=None):
        self.shell = folder / f"{name}.sock"
        self.status = folder / f"{name}.status"
        env = dict(os.environ, IPNODE_SHELL_SOCKET=str(self.shell),
                   IPNODE_STATUS_SOCKET=str(self.status))
        self.proc = subprocess.Popen(
            [BIN, "-config", str(config), "-log-level", "info"], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
            preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
        self.err = Stream(self.proc.stderr)

    def wait_serving(self):
        assert self.err.wait_for(lambda d: b'msg="Serving the shell"' in d, 10), self.err.text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.err.thread.join(timeout=2)


@pytest.fixture
def services(tmp_path):
    started = []
    paths = build_net(tmp_path, TWO_HOSTS)

    def _start(name="h1", config=None, **kwargs):
        service = Service(config or paths[name], tmp_path, name=name, **kwargs)
        started.append(service)
        return service

    yield _start
    for service in started:
        service.stop()


def connect(path):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.settimeout(scaled(10))
    client.connect(str(path))
    return client


def read_until(client, needle, timeout=10):
    data = b""
    deadline = time.monotonic() + scaled(timeout)
    while needle not in data and time.monotonic() < deadline:
        chunk = client.recv(65536)
        if not chunk:
            break
        data += chunk
    assert needle in data, data[-500:]
    return data


def read_to_end(client):
    data = b""
    while chunk := client.recv(65536):
        data += chunk
    return data


def test_clients_that_left_unread_do_not_silence_the_next(services):
    node = services()
    node.wait_serving()
    # Each leaves before the answer comes: writing it fails.
    for _ in range(3):
        client = connect(node.shell)
        client.sendall(b"li\n" * 50)
        client.close()
    client = connect(node.shell)
    client.sendall(b"li\n")
    read_until(client, LI_ANSWER)
    client.close()


def test_a_quiet_client_gives_the_shell_up_to_a_new_one(services):
    node = services()
    node.wait_serving()
    first = connect(node.shell)
    first.sendall(b"li\n")
    read_until(first, LI_ANSWER)
    # Connecting takes nothing: only a client that sends takes the shell over.
    probe = connect(node.shell)
    probe.close()
    second = connect(node.shell)
    first.sendall(b"li\n")
    read_until(first, LI_ANSWER)

    second.sendall(b"li\n")
    read_until(second, LI_ANSWER)
    assert read_to_end(first).endswith(TAKEN_OVER)
    first.close()
    # The one that took over keeps the shell, and the next after it is served in turn.
    second.sendall(b"ln\n")
    read_until(second, b"Iface")
    second.close()
    third = connect(node.shell)
    third.sendall(b"li\n")
    read_until(third, LI_ANSWER)
    third.close()


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.mark.parametrize("way", ["socket", "standard input"])
def test_an_overlong_line_is_discarded_without_growing_the_node(services, tmp_path, way):
    chunk = b"x" * (1 << 20)
    if way == "socket":
        node = services()
        node.wait_serving()
        pid = node.proc.pid
        client = connect(node.shell)
        client.sendall(b"li\n")
        read_until(client, LI_ANSWER)
        send, read = client.sendall, lambda needle: read_until(client, needle)
    else:
        config = tmp_path / "h1.lnx"  # written by the fixture, no service on it
        proc = subprocess.Popen([BIN, "-config", str(config)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out = Stream(proc.stdout)
        pid = proc.pid

        def send(data):
            proc.stdin.write(data)
            proc.stdin.flush()

        def read(needle):
            assert out.wait_for(lambda d: needle in d, 10), out.data[-500:]
        send(b"li\n")
        read(LI_ANSWER)
    try:
        before = rss_kib(pid)
        for _ in range(64):
            send(chunk)
        send(b"\nli\n")
        read(b"Line discarded: longer than 1048576 bytes\n" + LI_ANSWER)
        # 64 MiB went by; the node kept at most about one line of it.
        assert rss_kib(pid) - before < 16 * 1024
    finally:
        if way != "socket":
            proc.kill()
            proc.wait()


def test_both_sockets_are_the_owners_alone_whatever_the_umask(services):
    node = services(umask=0)
    node.wait_serving()
    for path in (node.shell, node.status):
        mode = os.lstat(path).st_mode
        assert stat.S_ISSOCK(mode)
        assert stat.S_IMODE(mode) == 0o600, (path, oct(mode))


@pytest.mark.parametrize("which", ["shell", "status"])
def test_a_served_path_is_not_taken_over_but_a_stale_one_is(services, tmp_path, which):
    first = services("h1")
    first.wait_serving()
    # The second node names the same path for one socket and a fresh one for the other.
    other = tmp_path / "other"
    other.mkdir()
    env = dict(os.environ, IPNODE_SHELL_SOCKET=str(other / "h2.sock"),
               IPNODE_STATUS_SOCKET=str(other / "h2.status"))
    env["IPNODE_SHELL_SOCKET" if which == "shell" else "IPNODE_STATUS_SOCKET"] = str(
        getattr(first, which))
    taken = subprocess.run([BIN, "-config", str(tmp_path / "h2.lnx")], stdin=subprocess.DEVNULL,
                           capture_output=True, env=env, timeout=scaled(10))
    assert taken.returncode == 1
    assert f"{which} socket: {getattr(first, which)} is served by another process".encode() \
        in taken.stderr, taken.stderr
    # The first still serves both.
    client = connect(first.shell)
    client.sendall(b"li\n")
    read_until(client, LI_ANSWER)
    client.close()
    status = connect(first.status)
    assert read_to_end(status).endswith(b"end\n")
    status.close()

    # A socket file nobody listens on any more is replaced.
    stale = tmp_path / f"stale.{which}"
    leftover = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    leftover.bind(str(stale))
    leftover.close()
    env["IPNODE_SHELL_SOCKET" if which == "shell" else "IPNODE_STATUS_SOCKET"] = str(stale)
    replacing = subprocess.Popen([BIN, "-config", str(tmp_path / "h2.lnx"), "-log-level", "info"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, env=env)
    try:
        err = Stream(replacing.stderr)
        assert err.wait_for(lambda d: b'msg="Serving the shell"' in d, 10), err.text()
        client = connect(stale) if which == "shell" else connect(other / "h2.sock")
        client.sendall(b"li\n")
        read_until(client, LI_ANSWER)
        client.close()
    finally:
        replacing.kill()
        replacing.wait()


def test_a_client_that_stops_reading_is_let_go(services):
    node = services()
    node.wait_serving()
    stalled = connect(node.shell)
    # Far more answers than the socket holds, and none of them read.
    stalled.sendall(b"help\n" * 5000)
    waiting = connect(node.shell)
    waiting.sendall(b"li\n")
    # Served once the stalled one has been let go (after 10 s without progress).
    waiting.settimeout(scaled(30))
    read_until(waiting, LI_ANSWER, timeout=30)
    waiting.close()
    stalled.close()
