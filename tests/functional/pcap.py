"""Reads the classic pcap files that linkimpair and tunlink write."""

import struct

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
