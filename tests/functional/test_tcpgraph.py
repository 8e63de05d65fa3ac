"""tools/tcpgraph: the time-sequence graph of a TCP connection from a pcap capture."""

import csv
import struct
import subprocess
from collections import Counter

from conftest import REPO, free_udp_ports, restart_after_give_up, scaled
from pcap import png_size, read_pcap, write_pcap, write_pcapng
from tcp_wire import build_ip
from test_linkimpair import Relay
from test_tcp_files import SenderGaveUp, payload, transfer

TCPGRAPH = REPO / "tools" / "tcpgraph"
SYN, FIN, RST, PSH, ACK = 0x02, 0x01, 0x04, 0x08, 0x10
A, B = ("10.0.0.1", 40000), ("10.0.0.2", 7000)


def tcpgraph(*args):
    return subprocess.run([str(TCPGRAPH), *map(str, args)], capture_output=True, text=True,
                          timeout=scaled(60))


def segment(src, dst, seq, ack, flags, window=8192, length=0, options=b"", proto=6):
    """An IPv4 packet holding one TCP segment with `length` payload bytes."""
    offset = (20 + len(options)) // 4 << 4
    tcp = struct.pack("!HHIIBBHHH", src[1], dst[1], seq % 2**32, ack % 2**32, offset, flags,
                      window, 0, 0) + options + bytes(length)
    return build_ip(src[0], dst[0], tcp, proto=proto)


def graph(tmp_path, records, *options, linktype=101, name="c", **pcap_args):
    """Writes the capture, runs tcpgraph with --csv; (result, csv rows, png path)."""
    capture, png, table = (tmp_path / f"{name}.{ext}" for ext in ("pcap", "png", "csv"))
    write_pcap(capture, records, linktype, **pcap_args)
    result = tcpgraph(capture, "-o", png, "--csv", table, *options)
    rows = list(csv.DictReader(table.open())) if result.returncode == 0 else None
    return result, rows, png


def numbers(rows, column, direction):
    return [int(r[column]) for r in rows if r["direction"] == direction and r[column] != ""]


def wrapping_transfer(first_seq=2**32 - 3000, mss=1000, count=8):
    """A capture that starts mid-connection a few segments before the sequence space wraps;
    the fourth segment was lost before the capture point and comes again after the fifth and
    sixth (one retransmission: bytes below the highest already sent)."""
    records, t = [], 100.0
    order = [0, 1, 2, 4, 5, 3, 6, 7][:count]
    acked = first_seq
    for n, k in enumerate(order):
        seq = first_seq + k * mss
        t += 0.01
        records.append((t, segment(A, B, seq, 5000, ACK | PSH, length=mss)))
        if k == 3 or n < 3:  # the receiver acknowledges up to the hole, then past it
            acked = first_seq + (6 if k == 3 else n + 1) * mss
        t += 0.005
        records.append((t, segment(B, A, 5000, acked, ACK, window=4000)))
    return records


def test_sequence_wrap_and_a_mid_connection_start_give_a_continuous_graph(tmp_path):
    result, rows, png = graph(tmp_path, wrapping_transfer())
    assert result.returncode == 0, result.stderr
    starts, ends = numbers(rows, "seq", "data"), numbers(rows, "end", "data")
    # Relative to the first byte seen; the wrap is no jump.
    assert starts == [0, 1000, 2000, 4000, 5000, 3000, 6000, 7000]
    assert ends == [s + 1000 for s in starts]
    acks = numbers(rows, "ack", "ack")
    assert acks == [1000, 2000, 3000, 3000, 3000, 6000, 6000, 6000]
    assert numbers(rows, "window_edge", "ack") == [a + 4000 for a in acks]
    assert [r["retransmission"] for r in rows if r["direction"] == "data"] == \
           ["0"] * 5 + ["1"] + ["0"] * 2
    assert ("10.0.0.1:40000 -> 10.0.0.2:7000: 8000 bytes in 0.110 s, 8 data segments, "
            "1 retransmission; graph in") in result.stdout
    width, height = png_size(png)
    assert (width, height) == (1000, 600)


def handshake_transfer_close():
    """SYN (window scale 2) / SYN+ACK (scale 3), 3000 bytes, FIN both ways, then a RST."""
    isn, peer = 123456, 999
    scale = lambda shift: b"\x01\x03\x03" + bytes([shift])  # noqa: E731
    frames = [
        segment(A, B, isn, 0, SYN, window=1000, options=scale(2)),
        segment(B, A, peer, isn + 1, SYN | ACK, window=1000, options=scale(3)),
        segment(A, B, isn + 1, peer + 1, ACK),
        segment(A, B, isn + 1, peer + 1, ACK, length=1500),
        segment(A, B, isn + 1501, peer + 1, ACK | PSH, length=1500),
        segment(B, A, peer + 1, isn + 3001, ACK, window=100),
        segment(A, B, isn + 3001, peer + 1, FIN | ACK),
        segment(B, A, peer + 1, isn + 3002, FIN | ACK, window=100),
        segment(A, B, isn + 3002, peer + 2, RST),
    ]
    return [(1.5 + i * 0.25, f) for i, f in enumerate(frames)]


def ethernet(frame, vlan=False):
    tag = b"\x81\x00\x00\x07" if vlan else b""
    return b"\x02" * 6 + b"\x04" * 6 + tag + b"\x08\x00" + frame


def cooked(frame):
    return struct.pack("!HHH8sH", 0, 1, 6, b"\x04" * 6, 0x0800) + frame


def cooked2(frame):
    return struct.pack("!HHIHBB8s", 0x0800, 0, 3, 1, 0, 6, b"\x04" * 6) + frame


# (link type, frame wrapper, pcap options): every form of the same capture reads the same.
LINK_FORMS = {
    "raw IPv4": (101, lambda f: f, {}),
    "raw IPv4, type 12": (12, lambda f: f, {}),
    "Ethernet": (1, ethernet, {}),
    "Ethernet with VLAN tag": (1, lambda f: ethernet(f, vlan=True), {}),
    "Linux cooked": (113, cooked, {}),
    "Linux cooked v2": (276, cooked2, {}),
    "big-endian, nanoseconds": (101, lambda f: f, {"order": ">", "nanoseconds": True}),
}


def test_every_link_type_gives_the_same_graph_of_handshake_data_and_close(tmp_path):
    records = handshake_transfer_close()
    expected_png = None
    for name, (linktype, wrap, pcap_args) in LINK_FORMS.items():
        noise = [(1.6, wrap(segment(A, B, 0, 0, 0, proto=17)))]  # UDP, skipped
        wrapped = [(t, wrap(f)) for t, f in records] + noise
        wrapped.sort(key=lambda r: r[0])
        result, rows, png = graph(tmp_path, wrapped, linktype=linktype, name="x",
                                  **pcap_args)
        assert result.returncode == 0, (name, result.stderr)
        assert [(r["direction"], r["flags"], r["seq"], r["end"], r["ack"], r["window_edge"])
                for r in rows] == [
            ("data", "SYN", "0", "0", "", ""),
            ("ack", "SYN+ACK", "", "", "1", "1001"),  # no scaling on a SYN
            ("data", "ACK", "1", "1", "", ""),
            ("data", "ACK", "1", "1501", "", ""),
            ("data", "PSH+ACK", "1501", "3001", "", ""),
            ("ack", "ACK", "", "", "3001", str(3001 + (100 << 3))),
            ("data", "FIN+ACK", "3001", "3001", "", ""),
            ("ack", "FIN+ACK", "", "", "3002", str(3002 + (100 << 3))),
            ("data", "RST", "3002", "3002", "", ""),
        ], name
        assert [r["time"] for r in rows] == [f"{0.25 * i:.6f}" for i in range(9)], name
        assert "3000 bytes in 2.000 s, 2 data segments, 0 retransmissions" in result.stdout
        # Same capture, same picture, whatever carried it.
        expected_png = expected_png or png.read_bytes()
        assert png.read_bytes() == expected_png, name


def test_the_busiest_direction_unless_conn_names_one(tmp_path):
    C, D = ("10.9.0.1", 1111), ("10.9.0.2", 2222)
    records = [(1.0, segment(C, D, 50, 0, ACK, length=300)),
               (1.1, segment(A, B, 7, 0, ACK, length=1000)),
               (1.2, segment(B, A, 70, 8, ACK, length=600)),
               (1.3, segment(A, B, 1007, 0, ACK, length=1000))]
    cases = [
        ((), "10.0.0.1:40000 -> 10.0.0.2:7000: 2000 bytes"),
        (("--conn", "10.0.0.2:7000-10.0.0.1:40000"), "10.0.0.2:7000 -> 10.0.0.1:40000: 600 bytes"),
        (("--conn", "10.9.0.1:1111-10.9.0.2:2222"), "10.9.0.1:1111 -> 10.9.0.2:2222: 300 bytes"),
    ]
    for options, summary in cases:
        result, _, _ = graph(tmp_path, records, *options)
        assert result.returncode == 0 and summary in result.stdout, (options, result)
    result, _, png = graph(tmp_path, records, "--conn", "10.9.0.1:1111-10.0.0.2:7000")
    assert (result.returncode, result.stderr) == (1, "tcpgraph: " + str(tmp_path / "c.pcap")
                                                  + ": no segments between 10.9.0.1:1111 and "
                                                  "10.0.0.2:7000\n")


def test_bad_captures_give_one_line_and_status_1(tmp_path):
    udp_only = tmp_path / "udp.pcap"
    write_pcap(udp_only, [(1.0, segment(A, B, 0, 0, 0, proto=17)), (2.0, b"\x60" + bytes(39))])
    not_pcap = tmp_path / "text.pcap"
    not_pcap.write_text("hello, this is no capture at all")
    pcapng = tmp_path / "ng.pcap"
    pcapng.write_bytes(struct.pack("<II", 0x0A0D0D0A, 28) + bytes(24))
    usb = tmp_path / "usb.pcap"
    write_pcap(usb, [], linktype=189)
    cases = {
        udp_only: f"{udp_only}: no TCP segments in 1 IPv4 packets",
        not_pcap: f"{not_pcap}: not a pcap capture",
        pcapng: f"{pcapng}: not a pcapng capture (no byte-order magic at byte 8)",
        usb: f"{usb}: link type 189 is not read (raw IPv4, Ethernet and Linux cooked captures "
             "are)",
        tmp_path / "missing.pcap": f"cannot read {tmp_path / 'missing.pcap'}: No such file or "
                                   "directory",
    }
    for capture, message in cases.items():
        result = tcpgraph(capture, "-o", tmp_path / "out.png")
        assert (result.returncode, result.stderr, result.stdout) == \
               (1, f"tcpgraph: {message}\n", ""), capture
        assert not (tmp_path / "out.png").exists()


def test_a_capture_of_several_points_is_graphed_at_one(tmp_path):
    """The same connection seen where h1 meets r1 and, 10 ms later, where r1 meets h2: each
    segment once at each point. Taken together they would show every data segment twice."""
    records = handshake_transfer_close()
    capture = tmp_path / "two.pcapng"
    write_pcapng(capture, {"h1-r1": records, "r1-h2": [(t + 0.01, f) for t, f in records]})
    out = tmp_path / "g.png"
    cases = [
        ((), "h1-r1"),  # nearest the sender, said
        (("--link", "r1-h2"), "r1-h2"),
        (("--link", "h2-r1"), "r1-h2"),  # its nodes in either order
    ]
    for options, point in cases:
        result = tcpgraph(capture, "-o", out, "--csv", tmp_path / "g.csv", *options)
        assert result.returncode == 0, result.stderr
        assert "3000 bytes in 2.000 s, 2 data segments, 0 retransmissions" in result.stdout
        rows = list(csv.DictReader((tmp_path / "g.csv").open()))
        assert len(rows) == 9
        said = (f"tcpgraph: {capture} saw the connection at 2 capture points (h1-r1, r1-h2); "
                f"graphing {point}, the nearest to its sender (--link chooses another)\n")
        assert result.stderr == (said if not options else "")
    result = tcpgraph(capture, "-o", out, "--link", "h1-h2")
    assert (result.returncode, result.stderr) == (
        1, f"tcpgraph: {capture}: no capture point h1-h2 (it has h1-r1, r1-h2)\n")
    classic = tmp_path / "one.pcap"
    write_pcap(classic, records)
    result = tcpgraph(classic, "-o", out, "--link", "h1-r1")
    assert "no capture point h1-r1 (it has none: a classic pcap file)" in result.stderr


def test_the_graph_is_written_in_the_format_its_name_ends_in(tmp_path):
    capture = tmp_path / "c.pcap"
    write_pcap(capture, handshake_transfer_close())
    for name, start in (("g.svg", b"<?xml"), ("g.pdf", b"%PDF"), ("G.PNG", b"\x89PNG")):
        made = []
        for _ in range(2):
            result = tcpgraph(capture, "-o", tmp_path / name)
            assert result.returncode == 0, result.stderr
            made.append((tmp_path / name).read_bytes())
        assert made[0].startswith(start), name
        assert made[0] == made[1], f"{name}: the same capture gave other bytes"
    assert b"<svg" in (tmp_path / "g.svg").read_bytes()
    result = tcpgraph(capture, "-o", tmp_path / "g.jpg")
    assert result.returncode == 2 and not (tmp_path / "g.jpg").exists()
    assert ("'" + str(tmp_path / "g.jpg") + "' ends in none of .png, .svg, .pdf: the graph is "
            "written in the format its name ends in") in result.stderr


def test_a_capture_cut_inside_a_record_is_read_up_to_the_cut(tmp_path):
    capture = tmp_path / "cut.pcap"
    write_pcap(capture, wrapping_transfer())
    capture.write_bytes(capture.read_bytes()[:-30])
    result = tcpgraph(capture, "-o", tmp_path / "out.png")
    assert result.returncode == 0
    assert "last record cut at byte" in result.stderr
    assert "8000 bytes in 0.105 s, 8 data segments" in result.stdout  # the last ACK is cut


def data_segments_from(capture, src_ip):
    """Counter of the IPv4 packets from src_ip that carry TCP payload, by their bytes."""
    _, records = read_pcap(capture)
    found = Counter()
    for _, ip in records:
        ihl, offset = (ip[0] & 0x0F) * 4, ip[(ip[0] & 0x0F) * 4 + 12] >> 4
        payload = struct.unpack("!H", ip[2:4])[0] - ihl - offset * 4
        if ip[9] == 6 and ip[12:16] == bytes(map(int, src_ip.split("."))) and payload > 0:
            found[ip] += 1
    return found


def resent_after_arrival(capture, src_ip):
    """Data segments from src_ip that reached this capture more than once (by sequence number
    and length): resends whose original was not lost, which a slow run can time out."""
    ranges = Counter()
    for ip in data_segments_from(capture, src_ip).elements():
        ihl = (ip[0] & 0x0F) * 4
        tcp_len = struct.unpack("!H", ip[2:4])[0] - ihl - (ip[ihl + 12] >> 4) * 4
        ranges[(struct.unpack("!I", ip[ihl + 4:ihl + 8])[0], tcp_len)] += 1
    return sum(n - 1 for n in ranges.values())


def lossy_capture(directory, launch, seed):
    """Sends 120,000 bytes from h1 through a clean capturing relay and a lossy capturing relay
    to h2; returns (capture before the loss, capture after it, the lossy relay)."""
    directory.mkdir()
    h1_port, h2_port, c_a, c_b, l_a, l_b = free_udp_ports(6)
    (directory / "h1.lnx").write_text(f"interface if0 10.0.0.1/24 127.0.0.1:{h1_port}\n"
                                      f"neighbor 10.0.0.2 at 127.0.0.1:{c_a} via if0\n")
    (directory / "h2.lnx").write_text(f"interface if0 10.0.0.2/24 127.0.0.1:{h2_port}\n"
                                      f"neighbor 10.0.0.1 at 127.0.0.1:{l_b} via if0\n")
    before, after = directory / "before-loss.pcap", directory / "after-loss.pcap"
    clean = Relay(c_a, h1_port, c_b, l_a, "--pcap", before)
    lossy = Relay(l_a, c_b, l_b, h2_port, "--pcap", after, "--loss", "0.1",
                  "--direction", "a-to-b", "--seed", str(seed))
    try:
        h1 = launch(directory / "h1.lnx", name="h1")
        h2 = launch(directory / "h2.lnx", name="h2")
        transfer(h1, h2, "10.0.0.2", payload(120_000, 5), directory, timeout=60)
    finally:
        assert clean.stop() == 0 and lossy.stop() == 0
    return before, after, lossy


def test_retransmissions_of_a_lossy_transfer_equal_the_data_segments_the_link_dropped(
        tmp_path, launch):
    """h1 -> clean relay (capture before the loss) -> lossy relay (capture after) -> h2.

    Only the direction from h1 loses datagrams, so every acknowledgement arrives, and each
    data segment the lossy relay drops is sent again exactly once per drop (a resent segment
    that is dropped is resent once more). The capture before the loss holds every segment h1
    sent; what it has and the capture after the loss lacks is what was dropped. A sender whose
    three resends of one segment are all dropped gives up; that run starts again with the next
    seed."""
    for seed in (3, 4, 5):
        try:
            before, after, lossy = lossy_capture(tmp_path / f"seed{seed}", launch, seed)
            break
        except SenderGaveUp:
            if seed == 5:
                raise
            restart_after_give_up(f"tcpgraph lossy capture, seed {seed}")
    dropped = data_segments_from(before, "10.0.0.1") - data_segments_from(after, "10.0.0.1")
    assert 0 < sum(dropped.values()) <= lossy.counters("total")["a->b"]["dropped"]

    result = tcpgraph(before, "-o", tmp_path / "graph.png")
    assert result.returncode == 0, result.stderr
    # Every resend follows a drop, except one whose acknowledgement was merely late.
    resent = sum(dropped.values()) + resent_after_arrival(after, "10.0.0.1")
    assert f", {resent} retransmission" in result.stdout
    assert "10.0.0.1:" in result.stdout and "-> 10.0.0.2:7000: 120000 bytes in" in result.stdout


def test_a_trace_is_drawn_over_the_graph_and_a_bad_one_refused(tmp_path):
    trace = tmp_path / "trace.csv"
    trace.write_text("time_s,state,cwnd,ssthresh,srtt_us,rttvar_us,rto_us,in_flight,"
                     "peer_window,sacked,retransmits\n"
                     "0.000000,ESTABLISHED,4080,4294967295,0,0,1000000,0,65535,0,0\n"
                     "0.050000,ESTABLISHED,8160,4294967295,20000,10000,200000,4080,65535,0,0\n")
    plain, _, png = graph(tmp_path, wrapping_transfer(), name="plain")
    drawn, _, with_trace = graph(tmp_path, wrapping_transfer(), "--trace", trace, name="traced")
    assert plain.returncode == 0 and drawn.returncode == 0, drawn.stderr
    assert png_size(with_trace) == png_size(png)
    assert with_trace.read_bytes() != png.read_bytes()
    bad = tmp_path / "bad.csv"
    bad.write_text("a,b\n1,2\n")
    result, _, _ = graph(tmp_path, wrapping_transfer(), "--trace", bad, name="bad")
    assert (result.returncode, result.stderr) == (
        1, f"tcpgraph: {bad}: not a connection trace (columns time_s, cwnd, in_flight)\n")
