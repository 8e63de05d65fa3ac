"""TCP segments of IPv4 packets: the header fields the graph needs, nothing checked beyond
what is needed to read them safely."""

import ipaddress
import struct
from dataclasses import dataclass

PROTO_TCP = 6
FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10
FLAG_NAMES = ((SYN, "SYN"), (FIN, "FIN"), (RST, "RST"), (PSH, "PSH"), (ACK, "ACK"))
OPTION_END, OPTION_NOP, OPTION_WSCALE = 0, 1, 3


@dataclass(frozen=True)
class Segment:
    time: float
    src: tuple  # (address text, port)
    dst: tuple
    seq: int
    ack: int
    flags: int
    window: int
    length: int  # payload bytes, from the IP total length (a short snapshot does not shrink it)
    wscale: object = None  # the window scale option's shift, on SYN segments that carry it

    def has(self, flag):
        return bool(self.flags & flag)

    @property
    def flag_text(self):
        return "+".join(name for bit, name in FLAG_NAMES if self.flags & bit)


def endpoint_text(endpoint):
    return f"{endpoint[0]}:{endpoint[1]}"


def _window_scale(options):
    at = 0
    while at < len(options):
        kind = options[at]
        if kind == OPTION_END:
            return None
        if kind == OPTION_NOP:
            at += 1
            continue
        if at + 1 >= len(options) or options[at + 1] < 2:
            return None
        if kind == OPTION_WSCALE and options[at + 1] == 3 and at + 2 < len(options):
            return min(options[at + 2], 14)
        at += options[at + 1]
    return None


def parse(time, ip):
    """The TCP segment of one IPv4 packet, or None (another protocol, a later fragment, a
    header cut short by the snapshot length)."""
    if len(ip) < 20:
        return None
    ihl = (ip[0] & 0x0F) * 4
    total = struct.unpack_from(">H", ip, 2)[0]
    fragment_offset = struct.unpack_from(">H", ip, 6)[0] & 0x1FFF
    if ip[9] != PROTO_TCP or ihl < 20 or fragment_offset or len(ip) < ihl + 20:
        return None
    src, dst = ipaddress.IPv4Address(ip[12:16]), ipaddress.IPv4Address(ip[16:20])
    sport, dport, seq, ack, offset, flags, window = struct.unpack_from(">HHIIBBH", ip, ihl)
    data_offset = (offset >> 4) * 4
    if data_offset < 20 or len(ip) < ihl + data_offset:
        return None
    length = max(0, total - ihl - data_offset)
    wscale = _window_scale(ip[ihl + 20:ihl + data_offset]) if flags & SYN else None
    return Segment(time, (str(src), sport), (str(dst), dport), seq, ack, flags, window, length,
                   wscale)


def of_packets(packets):
    """Every TCP segment of a list of (time, IPv4 packet[, capture point]), in capture order."""
    return [s for s in (parse(t, ip) for t, ip, *_ in packets) if s is not None]
