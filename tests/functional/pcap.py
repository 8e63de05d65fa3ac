"""Capture files: reads the pcap and pcapng files that linkimpair and tunlink write, writes
hand-built ones."""

import struct
from pathlib import Path

LINKTYPE_RAW_IPV4 = 101
LINKTYPE_IPV4 = 228  # pcapng interfaces of linkimpair


def read_pcap(path):
    """(link type, [(seconds as float, packet bytes)]); fails on a cut or foreign file."""
    data = open(path, "rb").read()
    assert len(data) >= 24, f"{path}: {len(data)} bytes, no file header"
    magic, major, minor, _, _, snaplen, linktype = struct.unpack("<IHHiIII", data[:24])
    assert magic == 0xA1B2C3D4 and (major, minor) == (2, 4), f"{path}: not a pcap file"
    records, at = [], 24
    while at < len(data):
        assert at + 16 <= len(data), f"{path}: record header cut at byte {at}"
        sec, usec, incl, orig = struct.unpack("<IIII", data[at:at + 16])
        assert incl == orig <= snaplen
        assert at + 16 + incl <= len(data), f"{path}: record cut at byte {at}"
        records.append((sec + usec / 1e6, data[at + 16:at + 16 + incl]))
        at += 16 + incl
    return linktype, records


def write_pcap(path, records, linktype=LINKTYPE_RAW_IPV4, order="<", nanoseconds=False):
    """Writes a classic pcap file of (seconds as float, frame bytes) records."""
    magic = 0xA1B23C4D if nanoseconds else 0xA1B2C3D4
    unit = 1_000_000_000 if nanoseconds else 1_000_000
    out = [struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, 65535, linktype)]
    for seconds, frame in records:
        ticks = round(seconds * unit)
        out.append(struct.pack(order + "IIII", ticks // unit, ticks % unit, len(frame), len(frame)))
        out.append(frame)
    Path(path).write_bytes(b"".join(out))


def png_size(path):
    """(width, height) from a PNG file's header; fails on anything else."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", f"{path}: not a PNG"
    return struct.unpack(">II", data[16:24])


def _block(kind, body, order="<"):
    body += bytes(-len(body) % 4)
    return struct.pack(order + "II", kind, 12 + len(body)) + body + struct.pack(order + "I",
                                                                               12 + len(body))


def write_pcapng(path, points, order="<"):
    """Writes a pcapng file of one interface per capture point: {name: [(seconds, frame)]},
    records in time order across the points, nanosecond timestamps."""
    out = [_block(0x0A0D0D0A, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1), order)]
    for name in points:
        label = name.encode()
        options = (struct.pack(order + "HH", 2, len(label)) + label + bytes(-len(label) % 4)
                   + struct.pack(order + "HHB3x", 9, 1, 9) + struct.pack(order + "HH", 0, 0))
        out.append(_block(1, struct.pack(order + "HHI", LINKTYPE_IPV4, 0, 65535) + options,
                          order))
    records = sorted((t, i, frame) for i, recs in enumerate(points.values()) for t, frame in recs)
    for t, i, frame in records:
        ns = round(t * 1e9)
        out.append(_block(6, struct.pack(order + "IIIII", i, ns >> 32, ns & 0xFFFFFFFF,
                                         len(frame), len(frame)) + frame, order))
    Path(path).write_bytes(b"".join(out))


def read_pcapng(path):
    """{interface name: [(seconds, packet bytes)]} of a pcapng file as linkimpair writes it
    (little-endian, one section, nanosecond timestamps); fails on anything else."""
    data = open(path, "rb").read()
    names, found, at = [], {}, 0
    while at < len(data):
        kind, length = struct.unpack_from("<II", data, at)
        assert length % 4 == 0 and at + length <= len(data), f"{path}: block cut at byte {at}"
        body = data[at + 8:at + length - 4]
        if kind == 0x0A0D0D0A:
            assert struct.unpack_from("<I", body)[0] == 0x1A2B3C4D, f"{path}: not little-endian"
        elif kind == 1:
            assert struct.unpack_from("<H", body)[0] == LINKTYPE_IPV4
            code, size = struct.unpack_from("<HH", body, 8)
            assert code == 2, f"{path}: interface without a name first"
            names.append(body[12:12 + size].decode())
            found[names[-1]] = []
        elif kind == 6:
            number, high, low, caplen, origlen = struct.unpack_from("<IIIII", body)
            assert caplen == origlen
            found[names[number]].append((((high << 32) | low) / 1e9, body[20:20 + caplen]))
        at += length
    return found
