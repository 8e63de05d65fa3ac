"""A private network namespace for tests that put the Linux kernel on a virtual link.

A holder process made by `unshare -n` brings loopback up and then waits on its stdin; the
namespace lives as long as some process is inside it. Commands run inside it through
`nsenter --net=/proc/<holder>/ns/net`, kernel sockets are made inside it by entering it for the
moment of their creation. Every address the kernel uses in a test exists only in there. At the
end every process in the namespace is killed, the holder last, and the namespace is gone.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import Stream, scaled

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"setns {path}: {os.strerror(err)}")
    finally:
        os.close(fd)


class Unavailable(Exception):
    """This machine cannot make the namespace (the reason is the message)."""


class Netns:
    """Usable outside pytest too: raises Unavailable where the fixture skips."""

    def __init__(self):
        for tool in ("unshare", "nsenter", "ip"):
            if shutil.which(tool) is None:
                raise Unavailable(f"{tool} is not installed")
        if not os.path.exists("/dev/net/tun"):
            raise Unavailable("/dev/net/tun does not exist: no TUN devices on this machine")
        self.procs = []
        self.holder = subprocess.Popen(
            ["unshare", "-n", "--", "sh", "-c", "ip link set lo up && echo ready && exec cat"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = Stream(self.holder.stdout), Stream(self.holder.stderr)
        if not out.wait_for(lambda d: b"ready" in d, 10):
            self.holder.kill()
            self.holder.wait()
            raise Unavailable("cannot make a private network namespace (unshare -n): "
                              + err.text().strip())
        self.path = f"/proc/{self.holder.pid}/ns/net"
        self.inode = os.stat(self.path).st_ino

    def argv(self, args):
        return ["nsenter", f"--net={self.path}", "--"] + [str(a) for a in args]

    def popen(self, args, **kwargs):
        """Starts a process inside; it is killed at the end if still running."""
        proc = subprocess.Popen(self.argv(args), **kwargs)
        self.procs.append(proc)
        return proc

    def run(self, args, timeout=10):
        return subprocess.run(self.argv(args), capture_output=True, text=True,
                              timeout=scaled(timeout))

    def socket(self, *args):
        """A kernel socket of the namespace (made inside, used from here)."""
        own = f"/proc/self/task/{threading.get_native_id()}/ns/net"
        own_fd = os.open(own, os.O_RDONLY)
        try:
            _setns(self.path)
            try:
                return socket.socket(*args)
            finally:
                if _libc.setns(own_fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "cannot leave the test namespace")
        finally:
            os.close(own_fd)

    def _members(self):
        pids = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit() or int(entry.name) == self.holder.pid:
                continue
            try:
                if os.stat(entry / "ns" / "net").st_ino == self.inode:
                    pids.append(int(entry.name))
            except OSError:
                pass
        return pids

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        # Anything else the test's processes started in there.
        for pid in self._members():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.holder.stdin.close()
        try:
            self.holder.wait(timeout=scaled(5))
        except subprocess.TimeoutExpired:
            self.holder.kill()
            self.holder.wait()


@pytest.fixture
def netns():
    try:
        ns = Netns()
    except Unavailable as e:
        pytest.skip(str(e))
    yield ns
    ns.close()
