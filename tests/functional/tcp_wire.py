"""A test-owned neighbour on a virtual link: builds and parses IPv4 + TCP bytes by hand."""

import ipaddress
import socket
import struct
import time

from conftest import scaled

SYN, ACK, FIN_ACK, SYN_ACK = 0x02, 0x10, 0x11, 0x12


def ones_sum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def checksum(data):
    return (~ones_sum(data)) & 0xFFFF


def tcp_checksum(src, dst, segment):
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(segment))
    return checksum(pseudo + segment)


class Segment:
    def __init__(self, src, dst, ttl, raw):
        self.src, self.dst, self.ttl, self.raw = src, dst, ttl, raw
        (self.sport, self.dport, self.seq, self.ack, self.offset_byte, self.flags, self.window,
         self.checksum, self.urgent) = struct.unpack("!HHIIBBHHH", raw[:20])
        self.payload = raw[20:]

    def checksum_ok(self):
        return tcp_checksum(self.src, self.dst, self.raw) == 0

    def __repr__(self):
        return (f"Segment({self.sport}->{self.dport} seq={self.seq} ack={self.ack} "
                f"flags={self.flags:#x} win={self.window} len={len(self.payload)})")


def build_segment(src, dst, sport, dport, seq, ack, flags, window=65535, payload=b"",
                  bad_checksum=False):
    header = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 0x50, flags, window, 0, 0)
    csum = tcp_checksum(src, dst, header + payload)
    if bad_checksum:
        csum ^= 0x5555
    return header[:16] + struct.pack("!H", csum) + header[18:] + payload


def build_ip(src, dst, payload, proto=6, ttl=16):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, ttl, proto, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:] + payload


SO_RCVBUFFORCE = 33  # Linux; a privileged process may pass net.core.rmem_max


class RawPeer:
    """Owns the UDP endpoint of a neighbour `my_ip` of the node at `node_endpoint`."""

    def __init__(self, my_endpoint, node_endpoint, my_ip, node_ip):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Room for the node's answers to a flood of segments, read only afterwards.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(my_endpoint)
        self.node_endpoint = node_endpoint
        self.my_ip, self.node_ip = my_ip, node_ip

    def close(self):
        self.sock.close()

    def send_raw_tcp(self, tcp_bytes):
        self.sock.sendto(build_ip(self.my_ip, self.node_ip, tcp_bytes), self.node_endpoint)

    def send(self, sport, dport, seq, ack, flags, payload=b"", **kw):
        self.send_raw_tcp(build_segment(self.my_ip, self.node_ip, sport, dport, seq, ack, flags,
                                        payload=payload, **kw))

    def expect(self, predicate=lambda s: True, timeout=5):
        """The next TCP segment from the node that satisfies predicate; others are skipped."""
        deadline = time.monotonic() + scaled(timeout)
        seen = []
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no matching segment within {timeout}s; saw {seen}")
            self.sock.settimeout(remaining)
            try:
                data, _ = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            if len(data) < 40 or data[9] != 6:
                continue
            ihl = (data[0] & 0x0F) * 4
            src = str(ipaddress.IPv4Address(data[12:16]))
            dst = str(ipaddress.IPv4Address(data[16:20]))
            seg = Segment(src, dst, data[8], data[ihl:])
            if predicate(seg):
                return seg
            seen.append(seg)


def tcp_options(seg):
    """{kind: value bytes} of a segment's options (SACK blocks as a list of (left, right))."""
    header = seg.raw[20:(seg.offset_byte >> 4) * 4]
    found, i = {}, 0
    while i < len(header):
        kind = header[i]
        if kind == 0:
            break
        if kind == 1:
            i += 1
            continue
        length = header[i + 1]
        value = header[i + 2:i + length]
        if kind == 5:
            value = [struct.unpack("!II", value[k:k + 8]) for k in range(0, len(value), 8)]
        found[kind] = value
        i += length
    return found


def tcp_data(seg):
    """The segment's data, after its options."""
    return seg.raw[(seg.offset_byte >> 4) * 4:]
