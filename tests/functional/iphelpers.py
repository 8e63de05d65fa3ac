"""Helpers for the IP-layer functional tests: readiness, exact command output, raw datagrams."""

import itertools
import socket
import struct

from conftest import scaled

LI_HEADER = "Name  Addr/Prefix State\n"
LN_HEADER = "Iface          VIP          UDPAddr\n"
LR_HEADER = "T       Prefix   Next hop Cost\n"

# h1 - r1 - r2 - h2 over three links; every hop is routed statically.
CHAIN_TWO_ROUTERS = {
    "h1": {"ifs": [("if0", "10.0.0.1/24", "a")], "routes": [("0.0.0.0/0", "10.0.0.2")]},
    "r1": {
        "ifs": [("if0", "10.0.0.2/24", "a"), ("if1", "10.1.0.1/24", "b")],
        "routes": [("10.2.0.0/24", "10.1.0.2")],
    },
    "r2": {
        "ifs": [("if0", "10.1.0.2/24", "b"), ("if1", "10.2.0.1/24", "c")],
        "routes": [("10.0.0.0/24", "10.1.0.1")],
    },
    "h2": {"ifs": [("if0", "10.2.0.2/24", "c")], "routes": [("0.0.0.0/0", "10.2.0.1")]},
}

_fences = itertools.count()


def _complaint(word):
    return f"Invalid command: {word}\nCommands: \n"


def _learn_usage(node, timeout=10):
    """Two unknown commands in a row: the text between their complaints is the command list,
    which every complaint repeats. Afterwards all earlier output of the node is complete."""
    start = node.mark()
    first, second = f"fence{next(_fences)}", f"fence{next(_fences)}"
    node.cmd(first)
    node.cmd(second)
    text = node.expect(_complaint(second), start=start, timeout=timeout)
    begin = text.index(_complaint(first)) + len(_complaint(first))
    usage = text[begin : text.index(_complaint(second))]
    node.expect(_complaint(second) + usage, start=start, timeout=timeout)
    node.usage = usage


def wait_ready(*nodes, timeout=10):
    """A node answers `li` only once its interfaces are bound and its tasks run."""
    for node in nodes:
        node.run("li", LI_HEADER, timeout=timeout)
        _learn_usage(node, timeout)


def output_of(node, line, timeout=5):
    """Exactly what `line` prints: the command is followed by an unknown command as a fence,
    and everything before the fence's complaint belongs to `line`. Waits for the fence's whole
    output, so the next call starts clean."""
    if not hasattr(node, "usage"):
        _learn_usage(node)
    start = node.cmd(line)
    fence = f"fence{next(_fences)}"
    node.cmd(fence)
    text = node.expect(_complaint(fence) + node.usage, start=start, timeout=timeout)
    return text[: text.index(_complaint(fence))]


def table(node, line):
    """(header line, set of row lines) of a listing command."""
    lines = output_of(node, line).splitlines(keepends=True)
    assert lines, f"{line} printed nothing"
    rows = lines[1:]
    assert len(rows) == len(set(rows)), f"duplicate rows in {line}: {rows}"
    return lines[0], set(rows)


def checksum(header):
    if len(header) % 2:
        header += b"\0"
    total = sum(struct.unpack(f"!{len(header) // 2}H", header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ip_packet(src, dst, payload, ttl=32, protocol=0, total_len=None, ihl=5, options=b"",
              fix_checksum=True):
    """One IPv4 packet as a neighbour would send it (checksum valid unless told otherwise)."""
    hlen = ihl * 4
    if total_len is None:
        total_len = 20 + len(options) + len(payload)
    header = struct.pack(
        "!BBHHHBBH4s4s",
        0x40 | ihl,
        0,
        total_len,
        0,
        0,
        ttl,
        protocol,
        0,
        socket.inet_aton(src),
        socket.inet_aton(dst),
    ) + options
    if fix_checksum:
        covered = header[: max(hlen, 0)]
        c = checksum(covered)
        header = header[:10] + struct.pack("!H", c) + header[12:]
    return header + payload


def send_raw(endpoint, data):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(data, endpoint)


def lines_with(text, needle):
    return [line for line in text.splitlines() if needle in line]


def expect_no_output(node, line):
    assert output_of(node, line) == "", f"{line!r} printed something"


__all__ = [name for name in dir() if not name.startswith("_")] + ["scaled"]
