"""What Linux's /proc tells about a running node: its bound UDP endpoints, and whether its
shell is waiting for the next line on standard input."""

import os
import socket
import struct


def _socket_inodes(pid):
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def bound_udp(pid):
    """The (host, port) endpoints of the UDP sockets the process holds; empty once it is gone."""
    try:
        inodes = _socket_inodes(pid)
        with open(f"/proc/{pid}/net/udp") as table:
            rows = table.read().splitlines()[1:]
    except OSError:
        return set()
    endpoints = set()
    for row in rows:
        fields = row.split()
        if len(fields) > 9 and fields[9] in inodes:
            addr_hex, port_hex = fields[1].split(":")
            host = socket.inet_ntoa(struct.pack("=I", int(addr_hex, 16)))
            endpoints.add((host, int(port_hex, 16)))
    return endpoints


def bound_udp_all():
    """The (host, port) endpoints of every UDP socket bound in this network namespace."""
    try:
        with open("/proc/net/udp") as table:
            rows = table.read().splitlines()[1:]
    except OSError:
        return set()
    endpoints = set()
    for row in rows:
        addr_hex, port_hex = row.split(None, 2)[1].split(":")
        endpoints.add((socket.inet_ntoa(struct.pack("=I", int(addr_hex, 16))), int(port_hex, 16)))
    return endpoints


def reading_stdin(pid):
    """True when the process's main thread blocks in read() on descriptor 0, False when it does
    something else, None when the kernel does not say (no permission, not Linux)."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return None
    return fields[:2] == ["0", "0x0"]
