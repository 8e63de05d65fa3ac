#!/usr/bin/python3
"""The congestion-control lab: `sf` through a bottleneck of 10 Mbit/s, 20 ms and a 50-packet
queue, without and with "tahoe", and two flows sharing it.

Each run is a two-host network (`link h1 h2 rate=10mbit delay=20ms queue=50`) started with
`tools/ipnet up --script --capture`: the relay records every datagram as it enters the link,
so the capture shows h1's segments when h1 sent them and h2's acknowledgements when h2 sent
them. From it (through `tools/tcpgraph --csv`) come the goodput (file bytes over the time from
the first data segment to the acknowledgement of the last byte), the retransmissions, the
time-sequence graph, and the data in flight over time: the highest byte sent minus the highest
acknowledged, which is what the sender's window lets out (its congestion window under
"tahoe", once that is the smaller). The relay's counters give the queue drops and peak.

The single flows run twice: through the 50-packet queue, and through a 5-packet one, where the
pipe and the queue together (57000 bytes) hold less than the node's 65535-byte window, so
that a sender without congestion control overflows the queue. Writes, in --out (default
docs/cclab): NAME-qQUEUE.png (tcpgraph of each single flow), flight-qQUEUE.png (data in
flight over time, both flows of one queue), shared-PORT.png (the two sharing flows), and
prints the figures. Then single flows of the standard profile (none, tahoe, newreno, cubic)
through the 50-packet queue: standard-ALGO-q50.png and flight-standard-q50.png.
"""

import argparse
import csv
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
IPNET = REPO / "tools" / "ipnet"
TCPGRAPH = REPO / "tools" / "tcpgraph"
RATE, DELAY_MS, QUEUE = 10e6, 20, 50
SMALL_QUEUE = 5  # the pipe plus this queue holds less than the node's 65535-byte window


def topology(queue):
    return f"host h1 h2\nlink h1 h2 rate=10mbit delay={DELAY_MS}ms queue={queue}\n"
H2 = "10.0.0.2"


def free_base(count=8):
    for base in range(42000, 60000, 37):
        socks = []
        try:
            for p in range(base, base + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free ports")


def run(work, name, flows, size, node, queue=QUEUE, give_up=False, tcp=None):
    """flows: [(port, cc)]; returns (capture path, relay counters h1->h2), or None when the
    transfer did not finish in 300 s and `give_up` is set. `tcp`: ipnet gen's --tcp."""
    topo = work / f"{name}.topo"
    topo.write_text(topology(queue))
    net = work / name
    subprocess.run([IPNET, "gen", topo, net, "--base-port", str(free_base()),
                    *(["--tcp", tcp] if tcp else [])], check=True, capture_output=True)
    lines = []
    for i, (port, _) in enumerate(flows):
        (net / f"in{i}.bin").write_bytes(os.urandom(size))
        lines.append(f"h2 rf out{i}.bin {port}")
    for i, (port, cc) in enumerate(flows):
        lines.append(f"h1 sf in{i}.bin {H2} {port} {cc}".rstrip())
    for _ in flows:
        lines.append("expect h2 recvfile done --timeout 300")
    lines.append("link h1 h2")
    script = work / f"{name}.script"
    script.write_text("\n".join(lines) + "\n")
    capture = work / f"{name}.pcapng"
    out = subprocess.run([IPNET, "up", net, "--script", script, "--capture", capture,
                          "--node", node], capture_output=True, text=True, timeout=600)
    if out.returncode != 0 and give_up and "not seen within" in out.stdout:
        return None
    if out.returncode != 0:
        sys.exit(f"cclab: {name} failed:\n{out.stdout}\n{out.stderr}")
    for i in range(len(flows)):
        if (net / f"out{i}.bin").read_bytes() != (net / f"in{i}.bin").read_bytes():
            sys.exit(f"cclab: {name}: file {i} arrived damaged")
    found = re.findall(r"ipnet: counters h1->h2 \S+ (.*)", out.stdout)
    counters = {k: int(v) for k, v in (w.split("=") for w in found[-1].split())}
    return capture, counters


def analyse(capture, conn, png):
    """{'goodput', 'retransmissions', 'flight': [(t, bytes)], 'start', 'end'} of one flow."""
    rows_csv = capture.with_suffix(f".{conn.replace(':', '_')}.csv")
    args = [TCPGRAPH, capture, "-o", png, "--csv", rows_csv, "--conn", conn]
    subprocess.run(args, check=True, capture_output=True)
    rows = list(csv.DictReader(open(rows_csv)))
    data = [r for r in rows if r["direction"] == "data" and r["end"] and r["seq"] != r["end"]]
    acks = [r for r in rows if r["direction"] == "ack" and r["ack"]]
    top = max(int(r["end"]) for r in data)
    start = float(data[0]["time"])
    end = next(float(r["time"]) for r in acks if int(r["ack"]) >= top)
    highest, acked, flight, acked_at = 0, 0, [], []
    for r in sorted(rows, key=lambda r: float(r["time"])):
        if r["direction"] == "data" and r["end"]:
            highest = max(highest, int(r["end"]))
        if r["direction"] == "ack" and r["ack"]:
            acked = max(acked, int(r["ack"]))
            acked_at.append((float(r["time"]), acked))
        flight.append((float(r["time"]) - start, max(0, highest - acked)))
    return {"goodput": top * 8 / (end - start), "retransmissions":
            sum(r["retransmission"] in ("1", "True", "true") for r in data),
            "flight": flight, "start": start, "end": end, "bytes": top, "acked_at": acked_at}


def acked_by(flow, t):
    """Bytes of the flow acknowledged by time t."""
    return max((a for when, a in flow["acked_at"] if when <= t), default=0)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--size", type=int, default=4_000_000, help="bytes of each file")
    p.add_argument("--small-size", type=int, default=300_000,
                   help=f"bytes of the file through the {SMALL_QUEUE}-packet queue")
    p.add_argument("--out", default=str(REPO / "docs" / "cclab"))
    p.add_argument("--node", default=str(REPO / "build" / "ipnode"))
    a = p.parse_args()
    out = Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    bdp = RATE * 2 * DELAY_MS / 1000 / 8
    print(f"bottleneck {RATE / 1e6:g} Mbit/s, {DELAY_MS} ms each way, queue {QUEUE} packets; "
          f"bandwidth-delay product {bdp:.0f} bytes + queue {QUEUE * 1400} bytes; "
          f"files of {a.size} bytes")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for queue, size in ((QUEUE, a.size), (SMALL_QUEUE, a.small_size)):
            flights = {}
            for cc in ("", "tahoe"):
                name = f"{cc or 'none'}-q{queue}"
                result = run(work, name, [(9000, cc)], size, a.node, queue, give_up=True)
                if result is None:
                    print(f"queue {queue:2d}, {cc or 'none':>5}: {size} bytes not through in "
                          "300 s")
                    continue
                capture, c = result
                f = analyse_flow(capture, 9000, out / f"{name}.png")
                flights[cc or "none"] = f["flight"]
                print(f"queue {queue:2d}, {cc or 'none':>5}, {size} bytes: goodput {f['goodput'] / 1e6:5.2f} "
                      f"Mbit/s ({f['goodput'] / RATE * 100:4.1f}% of the link), "
                      f"{f['retransmissions']:3d} retransmissions, queue drops "
                      f"{c['queue_dropped']:3d}, queue peak {c['queue_peak']:2d}, "
                      f"{f['end'] - f['start']:.2f} s")
            flight_picture(flights, queue, bdp, out / f"flight-q{queue}.png")

        # The standard profile: a window no longer capped at 65535 bytes meets the queue.
        flights = {}
        for cc in ("none", "tahoe", "newreno", "cubic"):
            name = f"standard-{cc}-q{QUEUE}"
            capture, c = run(work, name, [(9000, cc)], a.size, a.node, tcp="standard")
            f = analyse_flow(capture, 9000, out / f"{name}.png")
            flights[cc] = f["flight"]
            print(f"standard, queue {QUEUE}, {cc:>7}, {a.size} bytes: goodput "
                  f"{f['goodput'] / 1e6:5.2f} Mbit/s ({f['goodput'] / RATE * 100:4.1f}% of the "
                  f"link), {f['retransmissions']:3d} retransmissions, queue drops "
                  f"{c['queue_dropped']:3d}, queue peak {c['queue_peak']:2d}, "
                  f"{f['end'] - f['start']:.2f} s")
        flight_picture(flights, QUEUE, bdp, out / f"flight-standard-q{QUEUE}.png",
                       "standard profile, ")

        capture, c = run(work, "shared", [(9000, "tahoe"), (9001, "tahoe")], a.size, a.node)
        flows = [analyse_flow(capture, port, out / f"shared-{port}.png") for port in (9000, 9001)]
        # Goodputs while both run: what each got of the shared link.
        t0, t1 = max(f["start"] for f in flows), min(f["end"] for f in flows)
        x = [(acked_by(f, t1) - acked_by(f, t0)) * 8 / (t1 - t0) for f in flows]
        jain = sum(x) ** 2 / (len(x) * sum(v * v for v in x))
        alone = ", ".join(f"{f['goodput'] / 1e6:.2f}" for f in flows)
        print(f"shared: two tahoe flows, while both ran ({t1 - t0:.2f} s) goodputs "
              f"{x[0] / 1e6:.2f} and {x[1] / 1e6:.2f} Mbit/s (sum {sum(x) / 1e6:.2f}), Jain's "
              f"index {jain:.3f}; over each flow's own time {alone} Mbit/s; "
              f"{sum(f['retransmissions'] for f in flows)} retransmissions, queue drops "
              f"{c['queue_dropped']}, queue peak {c['queue_peak']}")
    print(f"pictures in {out}")


def flight_picture(flights, queue, bdp, png, profile=""):
    plt.figure(figsize=(9, 4))
    for name, points in flights.items():
        plt.step([t for t, _ in points], [b / 1000 for _, b in points], where="post",
                 label="sf (no congestion control)" if name == "none" else f"sf {name}",
                 linewidth=0.8)
    plt.axhline((bdp + queue * 1400) / 1000, color="grey", linestyle="--", linewidth=0.8,
                label="bandwidth-delay product + queue")
    plt.axhline(bdp / 1000, color="grey", linestyle=":", linewidth=0.8,
                label="bandwidth-delay product")
    plt.axhline(65.535, color="black", linestyle="-.", linewidth=0.6, label="65535-byte window")
    plt.xlabel("seconds since the first data segment")
    plt.ylabel("data in flight (kB)")
    plt.title(f"{profile}sf through 10 Mbit/s, 20 ms, {queue}-packet queue: "
              "bytes sent and not yet acknowledged", fontsize=10)
    plt.legend(fontsize=8, loc="lower center")
    plt.tight_layout()
    plt.savefig(png, dpi=80)
    plt.close()


def analyse_flow(capture, port, png):
    """The flow to h2's `port`, found by its receiver end."""
    sport = _sender_port(capture, port)
    return analyse(capture, f"10.0.0.1:{sport}-{H2}:{port}", png)


def _sender_port(capture, port):
    """h1's port of the connection to h2's `port`, read from the capture's first TCP segment
    to it (raw IPv4 records of a classic pcap)."""
    data = Path(capture).read_bytes()
    little = data[:4] == b"\xd4\xc3\xb2\xa1"
    order = "<" if little else ">"
    at = 24
    while at + 16 <= len(data):
        incl = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        pkt = data[at + 16:at + 16 + incl]
        at += 16 + incl
        if len(pkt) >= 24 and pkt[9] == 6:
            ihl = (pkt[0] & 0x0F) * 4
            sport, dport = struct.unpack(">HH", pkt[ihl:ihl + 4])
            if dport == port:
                return sport
    raise RuntimeError(f"no segment to port {port} in {capture}")


if __name__ == "__main__":
    main()
