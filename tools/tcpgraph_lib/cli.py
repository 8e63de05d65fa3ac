"""Command line of tcpgraph."""

import argparse
import csv
import ipaddress
import sys

import ipnode_install

from . import connection, pcapfile, segments
from .segments import endpoint_text

CSV_COLUMNS = ("time", "direction", "flags", "seq", "end", "ack", "window_edge",
               "retransmission")


def _endpoint(text):
    host, sep, port = text.rpartition(":")
    try:
        if sep and port.isdigit() and int(port) <= 65535:
            return str(ipaddress.IPv4Address(host)), int(port)
    except ValueError:
        pass
    raise ValueError(text)


def conn_option(text):
    """A.B.C.D:P-E.F.G.H:Q: the sender and the receiver of the bytes to graph."""
    first, sep, second = text.partition("-")
    try:
        if sep:
            return _endpoint(first), _endpoint(second)
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"'{text}' is not A.B.C.D:PORT-E.F.G.H:PORT")


def output_option(text):
    """FILE.png, FILE.svg or FILE.pdf: the format is the one the name ends in."""
    from . import plot  # matplotlib: needed to draw, not for --help or --version
    if plot.format_of(text) is None:
        raise argparse.ArgumentTypeError(
            f"'{text}' ends in none of {', '.join('.' + f for f in plot.FORMATS)}: the graph is "
            "written in the format its name ends in")
    return text


def _parser():
    p = argparse.ArgumentParser(
        prog=ipnode_install.program("tcpgraph"),
        description="Draw the time-sequence graph of one TCP connection of a pcap capture.")
    p.add_argument("capture", help="pcap or pcapng file (linkimpair/tunlink --pcap, "
                                   "ipnet up --capture, tcpdump -w)")
    p.add_argument("-o", "--output", required=True, type=output_option,
                   metavar="FILE.png|FILE.svg|FILE.pdf",
                   help="the graph to write, in the format its name ends in")
    p.add_argument("--conn", type=conn_option, metavar="A.B.C.D:P-E.F.G.H:Q",
                   help="graph the bytes sent from the first endpoint to the second "
                        "(default: the direction that carried the most bytes)")
    p.add_argument("--link", metavar="NAME",
                   help="the capture point of a capture that has several (a pcapng interface: "
                        "ipnet up --capture names one per link, such as h1-r1); default: the "
                        "one nearest the sender, which is said")
    p.add_argument("--csv", metavar="FILE", help="also write the points drawn, one row per segment")
    p.add_argument("--trace", metavar="FILE.csv",
                   help="the sender's trace (IPNODE_TCP_TRACE): its congestion window and bytes "
                        "in flight drawn over the graph, both clocks starting at the first "
                        "segment")
    p.add_argument("--version", action="version", version=ipnode_install.version_line("tcpgraph"))
    return p


def _fail(message):
    print(f"tcpgraph: {message}", file=sys.stderr)
    return 1


def write_csv(path, analysis):
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(CSV_COLUMNS)
        for r in analysis.rows:
            out.writerow([f"{r.time:.6f}", r.direction, r.flags,
                          *("" if v is None else v for v in (r.seq, r.end, r.ack, r.window_edge)),
                          int(r.retransmission)])


def _same_link(name, wanted):
    """Whether a capture point's name is the wanted one, its nodes in any order."""
    if name is None:
        return False
    if name == wanted:
        return True
    split = lambda text: sorted(text.replace(",", "-").replace(" ", "-").split("-"))  # noqa: E731
    return split(name) == split(wanted)


def _choose_point(args, points):
    """(index of the capture point to graph or None for all, error or None)."""
    if args.link is None:
        return None, None
    chosen = [i for i, name in enumerate(points) if _same_link(name, args.link)]
    if not chosen:
        named = ", ".join(n for n in points if n is not None) or "none: a classic pcap file"
        return None, f"{args.capture}: no capture point {args.link} (it has {named})"
    return chosen[0], None


def _nearest_sender(args, by_point, points, sender, receiver):
    """The capture point that saw the sender's first segment of the connection first."""
    key = tuple(sorted((sender, receiver)))
    seen = {}
    for point, convs in by_point.items():
        segs = convs.get(key)
        if segs:
            first = next((s.time for s in segs if s.src == sender), segs[0].time)
            seen[point] = first
    if len(seen) <= 1:
        return next(iter(seen), None)
    point = min(seen, key=lambda p: (seen[p], p))
    print(f"tcpgraph: {args.capture} saw the connection at {len(seen)} capture points "
          f"({', '.join(points[p] for p in sorted(seen))}); graphing {points[point]}, the "
          "nearest to its sender (--link chooses another)", file=sys.stderr)
    return point


TRACE_COLUMNS = ("time_s", "cwnd", "in_flight")


def read_trace(path):
    """[(seconds, cwnd, in flight)] of a node's connection trace; ValueError when it is none."""
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows or any(c not in rows[0] for c in TRACE_COLUMNS):
        raise ValueError(f"{path}: not a connection trace (columns {', '.join(TRACE_COLUMNS)})")
    return [(float(r["time_s"]), int(r["cwnd"]), int(r["in_flight"])) for r in rows]


def main(argv=None):
    args = _parser().parse_args(argv)
    from . import plot  # matplotlib: needed to draw, not for --help or --version
    try:
        packets, warning, points = pcapfile.read(args.capture)
    except pcapfile.CaptureError as err:
        return _fail(str(err))
    except OSError as err:
        return _fail(f"cannot read {args.capture}: {err.strerror}")
    if warning:
        print(f"tcpgraph: {warning}", file=sys.stderr)
    point, problem = _choose_point(args, points)
    if problem:
        return _fail(problem)
    if point is not None:
        packets = [p for p in packets if p[2] == point]
    # Each capture point on its own: a segment that crossed several is seen once at each.
    by_point = {i: connection.conversations(segments.of_packets(
        [p for p in packets if p[2] == i])) for i in sorted({p[2] for p in packets})}
    everywhere = connection.conversations(segments.of_packets(packets))
    if not everywhere:
        return _fail(f"{args.capture}: no TCP segments in {len(packets)} IPv4 packets")
    sender, receiver = args.conn or connection.busiest(everywhere)
    if point is None:
        point = _nearest_sender(args, by_point, points, sender, receiver)
    segs = by_point.get(point, {}).get(tuple(sorted((sender, receiver))))
    if segs is None:
        return _fail(f"{args.capture}: no segments between {endpoint_text(sender)} and "
                     f"{endpoint_text(receiver)}")
    analysis = connection.analyse(segs, sender, receiver)
    trace = None
    if args.trace:
        try:
            trace = read_trace(args.trace)
        except OSError as err:
            return _fail(f"cannot read {args.trace}: {err.strerror}")
        except (ValueError, KeyError) as err:
            return _fail(str(err))
    try:
        plot.draw(analysis, args.output, trace)
        if args.csv:
            write_csv(args.csv, analysis)
    except OSError as err:
        return _fail(f"cannot write {err.filename}: {err.strerror}")
    print(f"tcpgraph: {endpoint_text(sender)} -> {endpoint_text(receiver)}: "
          f"{analysis.data_bytes} bytes in {analysis.duration:.3f} s, "
          f"{plot.plural(analysis.data_segments, 'data segment')}, "
          f"{plot.plural(analysis.retransmissions, 'retransmission')}; graph in {args.output}")
    return 0
