"""Classic pcap files: reads those that linkimpair and tunlink write, writes hand-built ones."""

import struct
from pathlib import Path

LINKTYPE_RAW_IPV4 = 101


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
