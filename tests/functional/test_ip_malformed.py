"""Raw datagrams from outside the network: bad ones are dropped, the node keeps working."""

import re

from conftest import TWO_HOSTS, udp_endpoint
from iphelpers import ip_packet, output_of, send_raw, wait_ready

RECEIVED = "Received test packet: Src: 10.0.0.1, Dst: 10.0.0.2, TTL:  "


def test_malformed_datagrams_are_dropped(net, tmp_path):
    n = net(TWO_HOSTS, log_level="info")
    h1, h2 = n["h1"], n["h2"]
    wait_ready(h1, h2)
    h2_port = udp_endpoint(tmp_path / "h2.lnx", "if0")
    good = ip_packet("10.0.0.1", "10.0.0.2", b"raw ok", ttl=5)
    bad_checksum = bytearray(good)
    bad_checksum[8] ^= 0x10  # TTL changed after the checksum was made
    short_ihl = ip_packet("10.0.0.1", "10.0.0.2", b"ihl4", ihl=4)
    short_total = ip_packet("10.0.0.1", "10.0.0.2", b"abc", total_len=19)
    datagrams = {
        "10 bytes": (b"\x45" * 10, "header too short"),
        "empty": (b"", "header too short"),
        "garbage": (b"\x4f" + bytes(range(1, 40)), "extension header too short"),
        "bad checksum": (bytes(bad_checksum), "Invalid checksum"),
        "IHL 4": (short_ihl, "header length 16 is below the minimum of 20"),
        "TotalLen 19": (short_total, "total length 19 is below the header length 20"),
    }
    err_mark = len(h2.err.data)
    for data, _ in datagrams.values():
        send_raw(h2_port, data)
    # A good datagram sent last is handled after every bad one.
    send_raw(h2_port, good)
    h2.expect(RECEIVED + "4, Data:  raw ok\n")
    # Standard error is read by its own pump: wait for each line rather than read once.
    for _, reason in datagrams.values():
        h2.expect_err(f"malformed header error={reason} interface=if0", start=err_mark)
    h2.expect_err("Packet has invalid checksum:  computed 0x", start=err_mark)
    assert h2.stderr(err_mark).count("Dropping packet with malformed header") == len(datagrams)

    # The node still answers a normal send.
    assert output_of(h1, "send 10.0.0.2 still alive") == "Sent 31 bytes\n"
    h2.expect(RECEIVED + "31, Data:  still alive\n")


def test_oversized_and_odd_but_valid_datagrams(net, tmp_path):
    n = net(TWO_HOSTS, log_level="info")
    h1, h2 = n["h1"], n["h2"]
    wait_ready(h1, h2)
    h2_port = udp_endpoint(tmp_path / "h2.lnx", "if0")
    err_mark = len(h2.err.data)

    # 1600 bytes announcing 1600: only 1500 are read, so the packet is cut and dropped; so is
    # one announcing more than it holds. Each is counted; the warnings are limited.
    send_raw(h2_port, ip_packet("10.0.0.1", "10.0.0.2", b"y" * 1580, ttl=9))
    for _ in range(40):
        send_raw(h2_port, ip_packet("10.0.0.1", "10.0.0.2", b"cut", ttl=9, total_len=40))
    h2.expect_err("Dropping cut packet", start=err_mark)
    h2.expect_err("dropped=1 error=total length 1600 but 1500 bytes received interface=if0",
                  start=err_mark)
    h2.expect_err("dropped=10 error=total length 40 but 23 bytes received", start=err_mark)
    # Bytes after TotalLen are not part of the packet.
    send_raw(h2_port, ip_packet("10.0.0.1", "10.0.0.2", b"trim", ttl=9) + b"TAIL")
    h2.expect(RECEIVED + "8, Data:  trim\n")
    # Options are accepted.
    send_raw(h2_port, ip_packet("10.0.0.1", "10.0.0.2", b"opts", ttl=9, ihl=6, options=b"\1\1\1\0"))
    h2.expect(RECEIVED + "8, Data:  opts\n")
    # TTL 1, an unknown protocol and a UDP datagram shorter than its header are dropped with
    # their lines.
    send_raw(h2_port, ip_packet("10.0.0.1", "10.0.0.2", b"ttl", ttl=1))
    send_raw(h2_port, ip_packet("10.0.0.1", "10.0.0.2", b"p99", ttl=9, protocol=99))
    send_raw(h2_port, ip_packet("10.0.0.1", "10.0.0.2", b"udp", ttl=9, protocol=17))
    h2.expect_err("Dropping packet with 0 TTL", start=err_mark)
    h2.expect_err("No handler found for protocol 99", start=err_mark)
    h2.expect_err("Dropping malformed UDP datagram", start=err_mark)

    assert output_of(h1, "send 10.0.0.2 still alive") == "Sent 31 bytes\n"
    h2.expect(RECEIVED + "31, Data:  still alive\n")
    assert "Data:  ttl" not in h2.stdout() and "Data:  udp" not in h2.stdout()
    assert "Data:  p99" not in h2.stdout()
    assert "Data:  y" not in h2.stdout() and "Data:  cut" not in h2.stdout()
    assert h2.stderr(err_mark).count("Dropping cut packet") <= 20


def test_warnings_show_at_the_default_level_and_floods_are_counted(net, tmp_path):
    n = net(TWO_HOSTS)
    h1, h2 = n["h1"], n["h2"]
    wait_ready(h1, h2)
    h2_port = udp_endpoint(tmp_path / "h2.lnx", "if0")
    good = ip_packet("10.0.0.1", "10.0.0.2", b"raw ok", ttl=5)
    flood = 200
    for i in range(flood):
        bad = bytearray(good)
        bad[8] = 6 + i  # each TTL other than 5 makes its own wrong checksum
        send_raw(h2_port, bytes(bad))
    send_raw(h2_port, good)
    h2.expect(RECEIVED + "4, Data:  raw ok\n")
    # Once the interval of the limit ends, a count tells what was left out, per kind.
    for kind in ("Packet has invalid checksum", "Dropping packet with malformed header"):
        h2.expect_err(f'msg="Suppressed repeated records" kind="{kind}" count=', timeout=15)
    err = h2.stderr()
    shown = [line for line in err.splitlines() if "Dropping packet with malformed header" in line
             and "Suppressed" not in line]
    assert len(shown) == 10, err
    assert all(" level=WARN " in line and 'msg=" warn Dropping packet' in line for line in shown)
    told = sum(int(m) for m in re.findall(
        r'kind="Dropping packet with malformed header" count=(\d+)', err))
    # Every datagram the kernel handed over is shown or counted (exact counts: unit tests).
    assert flood // 2 <= len(shown) + told <= flood
    # Info records stay hidden at the default level.
    assert " level=INFO " not in err
