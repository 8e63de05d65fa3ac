"""Reads pcap and pcapng captures into the IPv4 packets they hold, with their times and the
capture point (pcapng interface) that saw each.

Link types read: raw IPv4 (101, 228, and 12/14 as some systems write raw IP), Ethernet (1, with
802.1Q/802.1ad tags) and Linux cooked captures (113 and 276, what `tcpdump -i any` writes).
Packets of other protocols are skipped. A classic pcap file is one capture point; a pcapng
file has one per interface (`ipnet up --capture` writes one per impaired link)."""

import struct

MAGIC_MICRO = 0xA1B2C3D4
MAGIC_NANO = 0xA1B23C4D
PCAPNG_MAGIC = 0x0A0D0D0A
PCAPNG_BYTE_ORDER = 0x1A2B3C4D
PCAPNG_INTERFACE, PCAPNG_PACKET = 1, 6
IF_NAME, IF_TSRESOL = 2, 9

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


LINK_TYPES = {101: _raw, 12: _raw, 14: _raw, 228: _raw, 1: _ethernet, 113: _cooked,
              276: _cooked2}


def _header(data, path):
    if len(data) < 24:
        raise CaptureError(f"{path}: not a pcap capture ({len(data)} bytes, no file header)")
    for order in "<>":
        magic = struct.unpack_from(order + "I", data)[0]
        if magic in (MAGIC_MICRO, MAGIC_NANO):
            linktype = struct.unpack_from(order + "I", data, 20)[0] & 0x0FFFFFFF
            return order, 1e-6 if magic == MAGIC_MICRO else 1e-9, linktype
    raise CaptureError(f"{path}: not a pcap capture")


def _unreadable(path, linktype):
    return CaptureError(f"{path}: link type {linktype} is not read (raw IPv4, Ethernet and "
                        "Linux cooked captures are)")


def _classic(data, path):
    order, unit, linktype = _header(data, path)
    strip = LINK_TYPES.get(linktype)
    if strip is None:
        raise _unreadable(path, linktype)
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
            packets.append((sec + frac * unit, ip, 0))
        at += 16 + caplen
    return packets, warning, [None]


def _options(body, at, order):
    """{code: value} of the options from `at` on."""
    found = {}
    while at + 4 <= len(body):
        code, length = struct.unpack_from(order + "HH", body, at)
        if code == 0:
            break
        found.setdefault(code, body[at + 4:at + 4 + length])
        at += 4 + (length + 3) // 4 * 4
    return found


def _interface(body, order, number):
    """(link type, seconds per timestamp unit, name) of an interface description."""
    linktype = struct.unpack_from(order + "H", body, 0)[0]
    options = _options(body, 8, order)
    unit = 1e-6
    if IF_TSRESOL in options and options[IF_TSRESOL]:
        r = options[IF_TSRESOL][0]
        unit = 2.0 ** -(r & 0x7F) if r & 0x80 else 10.0 ** -r
    name = options.get(IF_NAME, b"").split(b"\0")[0].decode("utf-8", "replace")
    return linktype, unit, name or f"interface {number}"


def _pcapng(data, path):
    packets, names, warning = [], [], None
    interfaces = []  # of the current section: (link type, unit, index into names)
    order, at, unread = "<", 0, set()
    while at < len(data):
        if at + 12 > len(data):
            warning = f"{path}: last block cut at byte {at}; read up to it"
            break
        if struct.unpack_from("<I", data, at)[0] == PCAPNG_MAGIC:
            bom = data[at + 8:at + 12]
            order = {struct.pack("<I", PCAPNG_BYTE_ORDER): "<",
                     struct.pack(">I", PCAPNG_BYTE_ORDER): ">"}.get(bom)
            if order is None:
                raise CaptureError(f"{path}: not a pcapng capture (no byte-order magic at byte "
                                   f"{at + 8})")
            interfaces = []
        kind, length = struct.unpack_from(order + "II", data, at)
        if length < 12 or length % 4 or at + length > len(data):
            warning = f"{path}: last block cut at byte {at}; read up to it"
            break
        body = data[at + 8:at + length - 4]
        if kind == PCAPNG_INTERFACE and len(body) >= 8:
            linktype, unit, name = _interface(body, order, len(names))
            interfaces.append((linktype, unit, len(names)))
            names.append(name)
        elif kind == PCAPNG_PACKET and len(body) >= 20:
            number, high, low, caplen = struct.unpack_from(order + "IIII", body, 0)
            if number < len(interfaces):
                linktype, unit, point = interfaces[number]
                strip = LINK_TYPES.get(linktype)
                if strip is None:
                    unread.add(linktype)
                else:
                    ip = strip(body[20:20 + caplen])
                    if ip and ip[0] >> 4 == 4:
                        packets.append((((high << 32) | low) * unit, ip, point))
        at += length
    if not packets and unread:
        raise _unreadable(path, min(unread))
    return packets, warning, names


def read(path):
    """([(seconds, IPv4 packet bytes, capture point)], warning or None, [capture point names]);
    a classic pcap file has one point, named None. Raises CaptureError, OSError."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) >= 4 and struct.unpack_from("<I", data)[0] == PCAPNG_MAGIC:
        return _pcapng(data, path)
    return _classic(data, path)
