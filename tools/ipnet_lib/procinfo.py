"""What Linux's /proc tells about a running node: its bound UDP endpoints."""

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
