"""Reads classic pcap captures (not pcapng) into the IPv4 packets they hold, with their times.

Link types read: raw IPv4 (101, and 12/14 as some systems write raw IP), Ethernet (1, with
802.1Q/802.1ad tags) and Linux cooked captures (113 and 276, what `tcpdump -i any` writes).
Packets of other protocols are skipped."""

import struct

MAGIC_MICRO = 0xA1B2C3D4
MAGIC_NANO = 0xA1B23C4D
PCAPNG_MAGIC = 0x0A0D0D0A

ETHERTYPE_IPV4 = 0x0800
VLAN_TAGS = (0x8100, 0x88A8)


class CaptureError(Exception):
    pass


def _raw(frame):
    return frame


def _ethernet(frame):
    at = 12
    while len(frame) >= at + 2:
        ethertype = struct.unpack_from(">H", frame, at)[0]
        if ethertype not in VLAN_TAGS:
            return frame[at + 2:] if ethertype == ETHERTYPE_IPV4 else None
        at += 4
    return None


def _cooked(frame):
    if len(frame) < 16 or struct.unpack_from(">H", frame, 14)[0] != ETHERTYPE_IPV4:
        return None
    return frame[16:]


def _cooked2(frame):
    if len(frame) < 20 or struct.unpack_from(">H", frame, 0)[0] != ETHERTYPE_IPV4:
        return None
    return frame[20:]


LINK_TYPES = {101: _raw, 12: _raw, 14: _raw, 1: _ethernet, 113: _cooked, 276: _cooked2}


def _header(data, path):
    if len(data) < 24:
        raise CaptureError(f"{path}: not a pcap capture ({len(data)} bytes, no file header)")
    for order in "<>":
        magic = struct.unpack_from(order + "I", data)[0]
        if magic in (MAGIC_MICRO, MAGIC_NANO):
            linktype = struct.unpack_from(order + "I", data, 20)[0] & 0x0FFFFFFF
            return order, 1e-6 if magic == MAGIC_MICRO else 1e-9, linktype
    if struct.unpack_from("<I", data)[0] == PCAPNG_MAGIC:
        raise CaptureError(f"{path}: a pcapng capture; save it as classic pcap "
                           "(tcpdump -w writes one)")
    raise CaptureError(f"{path}: not a pcap capture")


def read(path):
    """([(seconds, IPv4 packet bytes)], warning or None); raises CaptureError, OSError."""
    with open(path, "rb") as f:
        data = f.read()
    order, unit, linktype = _header(data, path)
    strip = LINK_TYPES.get(linktype)
    if strip is None:
        raise CaptureError(f"{path}: link type {linktype} is not read (raw IPv4, Ethernet and "
                           "Linux cooked captures are)")
    record = struct.Struct(order + "IIII")
    packets, at, warning = [], 24, None
    while at < len(data):
        if at + 16 > len(data) or at + 16 + record.unpack_from(data, at)[2] > len(data):
            # A capture still being written, or cut off: keep what is whole.
            warning = f"{path}: last record cut at byte {at}; read up to it"
            break
        sec, frac, caplen, _ = record.unpack_from(data, at)
        ip = strip(data[at + 16:at + 16 + caplen])
        if ip and ip[0] >> 4 == 4:
            packets.append((sec + frac * unit, ip))
        at += 16 + caplen
    return packets, warning
