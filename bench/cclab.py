#!/usr/bin/python3
"""The congestion-control lab: fixed-duration flows through one emulated bottleneck, a grid of
algorithms x queues x round trips x loss, each cell repeated with several seeds.

Every run is a small network of `tools/ipnet gen` started with `tools/ipnet up --script
--capture --seed N`: all its members on one impaired link whose channel into the receiver is
the bottleneck (10 Mbit/s, half the round trip, a drop-tail queue of so many packets, random
loss); the channels back carry the acknowledgements with the other half of the round trip and
no loss (the bottleneck's loss is on the data only, as the Mathis formula assumes). Node flows
are `sf` between ipnode processes in the standard profile (`ipnet gen --tcp standard`, `sf
FILE ADDR PORT ALGO`); a kernel flow is the Linux kernel's TCP (its default, cubic) between two
Linux nodes (tools/linuxnode, needs root or user namespaces and /dev/net/tun; its cells are
skipped when they cannot run), sent and received by this file itself (--kernel-send and
--kernel-sink, run inside the nodes).

Goodput comes from the capture of the bottleneck link (`--capture` records each datagram as it
enters the link): the bytes the receiver acknowledged within `--duration` seconds of the
flow's SYN, over that time. Retransmissions are data segments below the highest byte sent;
the relay's counters give the random and the queue drops. The sender's congestion window over
time comes from the node's trace (IPNODE_TCP_TRACE) or, for the kernel, from TCP_INFO sampled
every 5 ms in the same format.

Parts (--parts):
  grid      algorithm x queue x round trip x loss
  share     2 and 4 flows of one algorithm sharing the bottleneck: goodputs and Jain's index
  rttfair   two flows of one algorithm, 10 and 40 ms round trips, sharing the bottleneck
  recovery  tahoe, reno, newreno, cubic under loss towards a kernel receiver without SACK
  mixed     a node flow sharing the bottleneck with a kernel flow (cubic)
  figures   one longer run per algorithm, drawn: congestion window over time

Writes into --out (never the committed pictures under docs/): runs.csv (every run), grid.md and
grid.csv (every cell: mean and 95% confidence interval over the seeds), the other parts'
tables in PART.md and PART.csv, cwnd-*.png and goodput-*.png, and summary.md with the machine,
its load before and after, and the command.
"""

import argparse
import concurrent.futures
import csv
import math
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
IPNET = REPO / "tools" / "ipnet"
sys.path.insert(0, str(REPO / "tools"))

RATE = 10_000_000  # bits per second of the bottleneck
PACKET = 1400  # bytes of a node's full data datagram; queues are counted in these
NODE_MSS = 1360
KERNEL_MSS = 1448  # 1500-byte MTU, 20 + 20 + 12 bytes of headers with timestamps
NODE_ALGORITHMS = ("none", "tahoe", "reno", "newreno", "cubic")
ALGORITHMS = NODE_ALGORITHMS + ("kernel",)
QUEUES = {"0.2": 0.2, "1": 1.0, "4": 4.0}  # times the bandwidth-delay product
RTTS = (10, 40, 100)  # ms
LOSSES = (0.0, 0.5, 2.0)  # percent of the data datagrams
PARTS = ("grid", "share", "rttfair", "recovery", "mixed", "figures")
SINK_READY = "cclab sink listening"
# Two-sided 95% quantiles of Student's t for n - 1 degrees of freedom (n = 2 .. 10).
T95 = {1: 12.706, 2: 4.303, 3: 3.182, 4: 2.776, 5: 2.571, 6: 2.447, 7: 2.365, 8: 2.306,
       9: 2.262}


def bdp_bytes(rtt_ms):
    return RATE / 8 * rtt_ms / 1000


def queue_packets(factor, rtt_ms):
    return max(1, round(factor * bdp_bytes(rtt_ms) / PACKET))


def mathis_bps(mss, rtt_ms, loss_percent):
    """RFC 3649 / Mathis et al. 1997: MSS / RTT * sqrt(3/2) / sqrt(p), at most the link."""
    if loss_percent <= 0:
        return None
    return min(RATE, mss * 8 / (rtt_ms / 1000) * math.sqrt(1.5 / (loss_percent / 100)))


# --- the flows' own programs inside Linux nodes ----------------------------------------------

TCP_INFO_FORMAT = "B" * 8 + "I" * 24 + "Q" * 3  # up to tcpi_bytes_acked


def kernel_sink(ports, sack=True):
    """Accepts on every port and reads each connection to its end (run inside a Linux node,
    whose network namespace is its own: without `sack` its SYN+ACKs offer no SACK)."""
    import selectors
    if not sack:
        with open("/proc/sys/net/ipv4/tcp_sack", "w") as f:
            f.write("0\n")
    sel = selectors.DefaultSelector()
    for port in ports:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.listen(16)
        sel.register(s, selectors.EVENT_READ, "listen")
    print(SINK_READY, flush=True)
    while True:
        for key, _ in sel.select():
            if key.data == "listen":
                conn, _ = key.fileobj.accept()
                sel.register(conn, selectors.EVENT_READ, "data")
            elif not key.fileobj.recv(1 << 20):
                sel.unregister(key.fileobj)
                key.fileobj.close()


def kernel_send(addr, ports, seconds, cc, trace_prefix):
    """One kernel TCP flow to each port for `seconds`, its TCP_INFO written as a node trace."""
    def flow(port):
        deadline = time.monotonic() + 10
        while True:
            s = socket.socket()
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, cc.encode())
            try:
                s.connect((addr, port))
                break
            except OSError:  # the node's device or the sink not up yet
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        opened = time.monotonic()
        stop = threading.Event()
        sampler = threading.Thread(target=trace, args=(s, opened, stop, port))
        sampler.start()
        block = os.urandom(1 << 16)
        try:
            while time.monotonic() < opened + seconds:
                s.send(block)
        except OSError:
            pass
        stop.set()
        sampler.join()
        s.close()

    def trace(s, opened, stop, port):
        size = struct.calcsize(TCP_INFO_FORMAT)
        with open(f"{trace_prefix}-{port}.csv", "w") as f:
            f.write("time_s,state,cwnd,ssthresh,srtt_us,rttvar_us,rto_us,in_flight,"
                    "peer_window,sacked,retransmits\n")
            last = None
            while not stop.wait(0.005):
                raw = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, size)
                if len(raw) < size:
                    continue
                v = struct.unpack(TCP_INFO_FORMAT, raw)
                u = v[8:32]
                mss = u[2]
                unacked, sacked, lost, retrans = u[4], u[5], u[6], u[7]
                ssthresh = u[17] if u[17] < 0x7FFFFFFF else 0
                row = (u[18] * mss, ssthresh * mss, u[15], u[16], u[0],
                       (unacked - sacked - lost + retrans) * mss, 0, sacked * mss, u[23])
                if row != last:
                    last = row
                    f.write(f"{time.monotonic() - opened:.6f},ESTABLISHED," +
                            ",".join(str(x) for x in row) + "\n")

    threads = [threading.Thread(target=flow, args=(p,)) for p in ports]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


# --- runs ----------------------------------------------------------------------------------

@dataclass
class Flow:
    sender: str  # h1, h3 (nodes) or k1, k3 (Linux nodes)
    receiver: str  # h2 (a node) or k2 (a Linux node)
    port: int
    algorithm: str  # a node's sf algorithm, or "kernel"


@dataclass
class Run:
    part: str
    cell: dict  # the cell's parameters, as the tables show them
    seed: int
    rtt_ms: int
    queue: int  # packets
    loss: float  # percent
    flows: list
    duration: float
    ack_rtt_ms: dict = field(default_factory=dict)  # sender -> its round trip, if not rtt_ms
    sack: bool = True  # whether a Linux receiver offers SACK
    keep_traces: bool = False

    @property
    def name(self):
        words = [self.part] + [f"{k}{v}" for k, v in self.cell.items()] + [f"s{self.seed}"]
        return "-".join(str(w).replace(".", "_").replace("/", "_") for w in words)

    @property
    def kernel(self):
        return any(f.sender.startswith("k") or f.receiver.startswith("k") for f in self.flows)


ADDRESSES = {}  # member name -> address, filled per run from the generated files


def topology(run):
    members = sorted({f.sender for f in run.flows} | {f.receiver for f in run.flows})
    nodes = [m for m in members if m.startswith("h")]
    linux = [m for m in members if m.startswith("k")]
    lines = []
    if nodes:
        lines.append("host " + " ".join(nodes))
    if linux:
        lines.append("linux host " + " ".join(linux))
    lines.append("link " + " ".join(members) + f" rate={RATE // 1_000_000}mbit delay=1ms")
    return "\n".join(lines) + "\n", members


def channel_conditions(run, to):
    """The words of the channel into `to`: the bottleneck into a receiver, the way back into a
    sender."""
    receivers = {f.receiver for f in run.flows}
    if to in receivers:
        delay = run.rtt_ms / 2
        words = [f"rate={RATE // 1_000_000}mbit", f"delay={delay:g}ms", f"queue={run.queue}"]
        if run.loss:
            words.append(f"loss={run.loss:g}%")
        return words
    rtt = run.ack_rtt_ms.get(to, run.rtt_ms)
    return [f"rate={RATE // 1_000_000}mbit", f"delay={rtt - run.rtt_ms / 2:g}ms", "queue=1000"]


def rewrite_conditions(run, net):
    path = net / "links.conditions"
    out = []
    for line in path.read_text().splitlines():
        if line.startswith("channel "):
            words = line.split()
            to = words[2]
            line = " ".join(words[:5] + channel_conditions(run, to))
        out.append(line)
    path.write_text("\n".join(out) + "\n")


def addresses(net):
    found = {}
    for f in list(net.glob("*.lnx")) + list(net.glob("*.linux")):
        m = re.search(r"^interface \S+ ([\d.]+)/", f.read_text(), re.M)
        found[f.stem] = m.group(1)
    return found


def script(run, net, addr, big, duration):
    lines = []
    node_receivers = sorted({f.receiver for f in run.flows if f.receiver.startswith("h")})
    linux_receivers = sorted({f.receiver for f in run.flows if f.receiver.startswith("k")})
    for r in node_receivers:
        for f in run.flows:
            if f.receiver == r:
                lines.append(f"{r} rf out{f.port}.bin {f.port}")
    for r in linux_receivers:
        ports = " ".join(str(f.port) for f in run.flows if f.receiver == r)
        lines.append(f"{r} /usr/bin/python3 {Path(__file__).resolve()} --kernel-sink "
                     f"{'' if run.sack else '--no-sack '}{ports} &")
        lines.append(f"expect {r} {SINK_READY} --timeout 20")
    kernel_senders = {}
    for f in run.flows:
        if f.algorithm == "kernel":
            kernel_senders.setdefault((f.sender, f.receiver), []).append(f.port)
        else:
            lines.append(f"{f.sender} sf {big} {addr[f.receiver]} {f.port} {f.algorithm}")
    for (sender, receiver), ports in kernel_senders.items():
        lines.append(f"{sender} /usr/bin/python3 {Path(__file__).resolve()} --kernel-send "
                     f"{addr[receiver]} {','.join(map(str, ports))} --seconds {duration + 1} "
                     f"--trace-prefix {net / 'traces' / ('kernel-' + sender)} &")
    # The flows are measured from their own SYNs; the margin covers a Linux node's start.
    lines.append(f"wait {duration + (1.5 if run.kernel else 0.6):g}")
    lines.append("quit")
    return "\n".join(lines) + "\n"


class CorePinner(threading.Thread):
    """Pins the processes of one run, each with all its threads, as they appear: the console and
    the relay share the first of `cores` (both mostly wait), every node the next one (a Linux
    node with the programs it runs)."""

    def __init__(self, root, cores):
        super().__init__(daemon=True)
        self.root, self.cores, self.stop = root, list(cores), threading.Event()
        self.members = {}  # console's child -> core
        self.shared = False

    def run(self):
        while not self.stop.wait(0.02):
            children = self._children(self.root)
            self.members = {c: core for c, core in self.members.items() if c in children}
            for child in children:
                if child not in self.members:
                    taken = set(self.members.values())
                    free = [c for c in self.cores[1:] if c not in taken]
                    comm = self._comm(child)
                    if comm not in ("ipnode", "linuxnode", "linkimpair"):
                        continue  # the console's passing helpers stay on its core
                    if comm == "linkimpair":
                        self.members[child] = self.cores[0]
                    elif free:
                        self.members[child] = free[0]
                    else:
                        self.shared = True
                        self.members[child] = self.cores[len(self.members) % len(self.cores)]
                core = self.members[child]
                for pid in [child] + self._descendants(child):
                    self._pin(pid, core)

    @staticmethod
    def _comm(pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                return f.read().strip()
        except OSError:
            return ""

    @staticmethod
    def _children(pid):
        kids = []
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    kids += [int(k) for k in f.read().split()]
        except OSError:
            pass
        return kids

    def _descendants(self, pid):
        out, todo = [], [pid]
        while todo:
            kids = self._children(todo.pop())
            out += kids
            todo += kids
        return out

    @staticmethod
    def _pin(pid, core):
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                if os.sched_getaffinity(int(task)) != {core}:
                    os.sched_setaffinity(int(task), {core})
        except OSError:
            pass


def free_base(start, count=16):
    for base in range(start, start + 1500, count):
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


def execute(run, work, args, cores, port_start):
    """Runs one network; returns [per-flow result dict] or raises RuntimeError."""
    net = work / run.name
    if net.exists():
        shutil.rmtree(net)
    text, members = topology(run)
    topo = work / f"{run.name}.topo"
    topo.write_text(text)
    gen = subprocess.run([sys.executable, IPNET, "gen", topo, net, "--tcp", "standard",
                          "--base-port", str(free_base(port_start))],
                         capture_output=True, text=True)
    if gen.returncode:
        raise RuntimeError(f"ipnet gen: {gen.stderr.strip()}")
    topo.unlink()
    rewrite_conditions(run, net)
    addr = addresses(net)
    (net / "traces").mkdir()
    (net / "run.script").write_text(script(run, net, addr, args.big, run.duration))
    capture = net / "capture.pcapng"
    env = dict(os.environ, IPNODE_TCP_TRACE=str(net / "traces"))
    proc = subprocess.Popen([sys.executable, IPNET, "up", net, "--script", net / "run.script",
                             "--capture", capture, "--seed", str(run.seed), "--node", args.node],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                            preexec_fn=lambda: os.sched_setaffinity(0, {cores[0]}))
    pinner = CorePinner(proc.pid, cores)
    pinner.start()
    try:
        out, _ = proc.communicate(timeout=run.duration + 60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        raise RuntimeError(f"{run.name}: ipnet up did not end")
    finally:
        pinner.stop.set()
    if proc.returncode:
        raise RuntimeError(f"{run.name}: ipnet up exited {proc.returncode}: {out[-800:]}")
    results = analyse(run, net, addr, capture)
    for r in results:
        r["cores_shared"] = pinner.shared
    if run.keep_traces:
        keep = args.out / "traces"
        keep.mkdir(exist_ok=True)
        for r in results:
            if r.get("trace"):
                dst = keep / f"{run.name}-{r['port']}.csv"
                shutil.copy(r["trace"], dst)
                r["trace"] = dst
    if not args.keep:
        shutil.rmtree(net)
    return results


def relay_counters(net):
    """{receiver: {counter: value}} summed over the channels into each member (from the
    relay's log, written when it ends)."""
    found = {}
    for line in (net / "linkimpair.log").read_text().splitlines():
        m = re.match(r"linkimpair: total (\S+)->(\S+) \S+ (.*)", line)
        if m:
            c = found.setdefault(m.group(2), {})
            for kv in m.group(3).split():
                k, v = kv.split("=")
                c[k] = c.get(k, 0) + int(v)
    return found


def analyse(run, net, addr, capture):
    from tcpgraph_lib import pcapfile, segments
    packets, _, _ = pcapfile.read(capture)
    segs = segments.of_packets(packets)
    counters = relay_counters(net)
    results = []
    for f in run.flows:
        dst = (addr[f.receiver], f.port)
        src_addr = addr[f.sender]
        data = [s for s in segs if s.dst == dst and s.src[0] == src_addr]
        syns = [s for s in data if s.has(segments.SYN)]
        if not syns:
            raise RuntimeError(f"{run.name}: no SYN of the flow to port {f.port}")
        syn = syns[0]
        sport = syn.src
        isn = syn.seq
        start = syn.time
        end = start + run.duration
        acks = [s for s in segs if s.src == dst and s.dst == sport and s.has(segments.ACK)]
        last_time = max(s.time for s in segs)

        def acked(at, acks=acks, isn=isn):
            best = 0
            for s in acks:
                if s.time > at:
                    break
                best = max(best, (s.ack - isn - 1) % (1 << 32))
            return best if best < (1 << 31) else 0

        measured = min(end, last_time) - start
        highest, retrans, sent = 0, 0, 0
        for s in data:
            if s.length == 0 or s.time > end:
                continue
            rel = (s.seq - isn - 1) % (1 << 32)
            sent += 1
            if rel < highest:
                retrans += 1
            highest = max(highest, rel + s.length)
        c = counters.get(f.receiver, {})
        results.append({
            "flow": f"{f.sender}->{f.receiver}:{f.port}", "port": f.port,
            "algorithm": f.algorithm, "start": start, "measured_s": measured,
            "goodput_bps": acked(end) * 8 / measured if measured > 0 else 0.0,
            "acked_at": acked, "retransmissions": retrans, "data_segments": sent,
            "random_drops": c.get("dropped", 0), "queue_drops": c.get("queue_dropped", 0),
            "queue_peak": c.get("queue_peak", 0), "trace": trace_file(net, f, addr),
        })
    return results


def trace_file(net, f, addr):
    traces = net / "traces"
    if f.algorithm == "kernel":
        p = traces / f"kernel-{f.sender}-{f.port}.csv"
        return p if p.exists() else None
    # The sender's file names the receiver as its peer.
    found = sorted(traces.glob(f"tcp-*-{addr[f.receiver]}-{f.port}-*.csv"))
    return found[0] if found else None


# --- the parts ------------------------------------------------------------------------------

def plan(args):
    runs = []
    seeds = range(1, args.seeds + 1)
    d = args.duration
    algos = [a for a in args.algorithms if a != "kernel" or args.kernel_ok]
    node_algos = [a for a in algos if a != "kernel"]

    def one_flow(a, port=9000):
        return [Flow("k1", "k2", port, "kernel")] if a == "kernel" else \
            [Flow("h1", "h2", port, a)]

    if "grid" in args.parts:
        for rtt in args.rtts:
            for qname in args.queues:
                q = queue_packets(QUEUES[qname], rtt)
                for loss in args.losses:
                    for a in algos:
                        for s in seeds:
                            runs.append(Run("grid", {"algorithm": a, "rtt": rtt, "queue": qname,
                                                     "loss": loss}, s, rtt, q, loss,
                                            one_flow(a), d))
    rtt, qname = 40, "1"
    q = queue_packets(QUEUES[qname], rtt)
    if "share" in args.parts:
        for n in (2, 4):
            for a in algos:
                for s in seeds:
                    if a == "kernel":
                        flows = [Flow("k1", "k2", 9000 + i, "kernel") for i in range(n)]
                    else:
                        flows = [Flow("h1", "h2", 9000 + i, a) for i in range(n)]
                    runs.append(Run("share", {"flows": n, "algorithm": a}, s, rtt, q, 0.0,
                                    flows, d))
    if "rttfair" in args.parts:
        # Data through one queue sized for the longer round trip; the acknowledgements of
        # the second sender come back 30 ms later.
        q40 = queue_packets(1.0, 40)
        for a in [x for x in ("reno", "cubic", "kernel") if x in algos]:
            for s in seeds:
                if a == "kernel":
                    flows = [Flow("k1", "k2", 9000, a), Flow("k3", "k2", 9001, a)]
                    acks = {"k1": 10, "k3": 40}
                else:
                    flows = [Flow("h1", "h2", 9000, a), Flow("h3", "h2", 9001, a)]
                    acks = {"h1": 10, "h3": 40}
                runs.append(Run("rttfair", {"algorithm": a}, s, 10, q40, 0.0, flows, d,
                                ack_rtt_ms=acks))
    if "recovery" in args.parts and args.kernel_ok:
        # Towards the kernel with SACK switched off in its namespace: loss recovery by
        # acknowledgements alone, where NewReno's partial acknowledgements matter.
        for loss in [x for x in args.losses if x > 0] or [2.0]:
            for a in [x for x in ("tahoe", "reno", "newreno", "cubic") if x in node_algos]:
                for s in seeds:
                    runs.append(Run("recovery", {"algorithm": a, "loss": loss}, s, rtt, q, loss,
                                    [Flow("h1", "k2", 9000, a)], d, sack=False))
    if "mixed" in args.parts and args.kernel_ok:
        for a in node_algos:
            for s in seeds:
                flows = [Flow("h1", "k2", 9000, a), Flow("k1", "k2", 9001, "kernel")]
                runs.append(Run("mixed", {"algorithm": a}, s, rtt, q, 0.0, flows, d))
    if "figures" in args.parts:
        frtt, fq = args.figure_rtt, args.figure_queue
        for a in algos:
            runs.append(Run("figures", {"algorithm": a, "loss": 0.0}, 1, frtt,
                            queue_packets(QUEUES[fq], frtt), 0.0, one_flow(a),
                            args.figure_duration, keep_traces=True))
        for a in [x for x in ("tahoe", "newreno", "cubic") if x in algos]:
            runs.append(Run("figures", {"algorithm": a, "loss": 0.5}, 1, 40,
                            queue_packets(1.0, 40), 0.5, one_flow(a),
                            args.figure_duration / 2, keep_traces=True))
    return runs


def seeds_by_cell(runs, key, value):
    """The runs of one part grouped by cell: {key(run): (a run of the cell, [value(run, results)
    of each of its seeds])}."""
    cells = {}
    for run, results in runs:
        cells.setdefault(key(run), (run, []))[1].append(value(run, results))
    return cells


def mean_ci(values):
    n = len(values)
    if n == 0:
        return float("nan"), float("nan")
    m = sum(values) / n
    if n < 2:
        return m, float("nan")
    sd = math.sqrt(sum((v - m) ** 2 for v in values) / (n - 1))
    return m, T95.get(n - 1, 1.96) * sd / math.sqrt(n)


def jain(xs):
    return sum(xs) ** 2 / (len(xs) * sum(x * x for x in xs)) if any(xs) else float("nan")


def shares(run, results):
    """Goodputs of each flow while all ran: bytes acknowledged between the last start and the
    first start plus the duration."""
    t0 = max(r["start"] for r in results)
    t1 = min(r["start"] for r in results) + run.duration
    if t1 <= t0:
        return [0.0 for _ in results]
    return [(r["acked_at"](t1) - r["acked_at"](t0)) * 8 / (t1 - t0) for r in results]


def fmt_mbps(m, ci):
    if math.isnan(m):
        return "-"
    return f"{m / 1e6:.2f} ± {ci / 1e6:.2f}" if not math.isnan(ci) else f"{m / 1e6:.2f}"


def write_table(out, name, header, rows):
    with open(out / f"{name}.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        w.writerows(rows)
    with open(out / f"{name}.md", "w") as f:
        f.write("| " + " | ".join(header) + " |\n")
        f.write("|" + "|".join("---" for _ in header) + "|\n")
        for r in rows:
            f.write("| " + " | ".join(str(x) for x in r) + " |\n")


def report(args, runs, done, failures):
    by_part = {}
    for run, results in done:
        by_part.setdefault(run.part, []).append((run, results))
    out = args.out
    with open(out / "runs.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["part", "cell", "seed", "flow", "algorithm", "goodput_mbps", "measured_s",
                    "retransmissions", "data_segments", "random_drops", "queue_drops",
                    "queue_peak", "cores_shared"])
        for run, results in done:
            for r in results:
                w.writerow([run.part, " ".join(f"{k}={v}" for k, v in run.cell.items()),
                            run.seed, r["flow"], r["algorithm"], f"{r['goodput_bps'] / 1e6:.4f}",
                            f"{r['measured_s']:.3f}", r["retransmissions"], r["data_segments"],
                            r["random_drops"], r["queue_drops"], r["queue_peak"],
                            r["cores_shared"]])
    printed = []
    if "grid" in by_part:
        cells = seeds_by_cell(by_part["grid"], lambda run: tuple(run.cell.items()), lambda run, results: results[0])
        rows = []
        for key, (run, rs) in sorted(cells.items(), key=lambda kv: (
                kv[1][0].rtt_ms, float(kv[1][0].cell["queue"]), kv[1][0].loss,
                ALGORITHMS.index(kv[1][0].cell["algorithm"]))):
            g, ci = mean_ci([r["goodput_bps"] for r in rs])
            mss = KERNEL_MSS if run.cell["algorithm"] == "kernel" else NODE_MSS
            m = mathis_bps(mss, run.rtt_ms, run.loss)
            rows.append([run.cell["algorithm"], run.rtt_ms, f"{run.cell['queue']}×BDP",
                         run.queue, f"{run.loss:g}%", fmt_mbps(g, ci),
                         f"{g / RATE * 100:.0f}%" if not math.isnan(g) else "-",
                         f"{m / 1e6:.2f}" if m else "-",
                         f"{mean_ci([r['retransmissions'] for r in rs])[0]:.0f}",
                         f"{mean_ci([r['queue_drops'] for r in rs])[0]:.0f}", len(rs)])
        write_table(out, "grid", ["algorithm", "rtt ms", "queue", "packets", "loss",
                                  "goodput Mbit/s (95% CI)", "of link", "Mathis Mbit/s",
                                  "retransmits", "queue drops", "seeds"], rows)
        printed.append("grid")
        goodput_pictures(out, cells)
    if "share" in by_part:
        rows = []
        cells = seeds_by_cell(by_part["share"], lambda run: tuple(run.cell.items()), shares)
        for key, (run, xs) in sorted(cells.items(), key=lambda kv: (
                kv[1][0].cell["flows"], ALGORITHMS.index(kv[1][0].cell["algorithm"]))):
            j, jci = mean_ci([jain(x) for x in xs])
            total, tci = mean_ci([sum(x) for x in xs])
            each = " / ".join(f"{mean_ci([x[i] for x in xs])[0] / 1e6:.2f}"
                              for i in range(run.cell["flows"]))
            rows.append([run.cell["algorithm"], run.cell["flows"], each, fmt_mbps(total, tci),
                         f"{j:.3f} ± {jci:.3f}" if not math.isnan(jci) else f"{j:.3f}", len(xs)])
        write_table(out, "share", ["algorithm", "flows", "each Mbit/s (mean)",
                                   "sum Mbit/s (95% CI)", "Jain's index (95% CI)", "seeds"], rows)
        printed.append("share")
    for part, label in (("rttfair", "10 ms / 40 ms Mbit/s"), ("mixed", "node / kernel Mbit/s")):
        if part not in by_part:
            continue
        cells = seeds_by_cell(by_part[part], lambda run: run.cell["algorithm"], shares)
        rows = []
        for a, (run, xs) in sorted(cells.items(), key=lambda kv: ALGORITHMS.index(kv[0])):
            first, fci = mean_ci([x[0] for x in xs])
            second, sci = mean_ci([x[1] for x in xs])
            ratio, rci = mean_ci([x[0] / x[1] if x[1] else float("inf") for x in xs])
            j, jci = mean_ci([jain(x) for x in xs])
            rows.append([a if part == "rttfair" else f"node {a} + kernel cubic",
                         f"{fmt_mbps(first, fci)} / {fmt_mbps(second, sci)}",
                         f"{ratio:.2f} ± {rci:.2f}" if not math.isnan(rci) else f"{ratio:.2f}",
                         f"{j:.3f} ± {jci:.3f}" if not math.isnan(jci) else f"{j:.3f}", len(xs)])
        write_table(out, part, ["flows", label, "ratio", "Jain's index", "seeds"], rows)
        printed.append(part)
    if "recovery" in by_part:
        cells = seeds_by_cell(by_part["recovery"], lambda run: tuple(run.cell.items()), lambda run, results: results[0])
        rows = []
        for key, (run, rs) in sorted(cells.items(), key=lambda kv: (
                kv[1][0].loss, ALGORITHMS.index(kv[1][0].cell["algorithm"]))):
            g, ci = mean_ci([r["goodput_bps"] for r in rs])
            rows.append([run.cell["algorithm"], f"{run.loss:g}%", fmt_mbps(g, ci),
                         f"{mathis_bps(NODE_MSS, run.rtt_ms, run.loss) / 1e6:.2f}",
                         f"{mean_ci([r['retransmissions'] for r in rs])[0]:.0f}", len(rs)])
        write_table(out, "recovery", ["algorithm", "loss", "goodput Mbit/s (95% CI)",
                                      "Mathis Mbit/s", "retransmits", "seeds"], rows)
        printed.append("recovery")
    if "figures" in by_part:
        cwnd_pictures(out, by_part["figures"])
    return printed


# --- pictures ------------------------------------------------------------------------------

def read_trace(path):
    rows = list(csv.DictReader(open(path)))
    return ([float(r["time_s"]) for r in rows], [int(r["cwnd"]) / 1000 for r in rows],
            [int(r["ssthresh"]) / 1000 for r in rows], [int(r["in_flight"]) / 1000 for r in rows])


def cwnd_pictures(out, figures):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    for loss in sorted({run.loss for run, _ in figures}):
        chosen = [(run, rs[0]) for run, rs in figures if run.loss == loss and rs[0]["trace"]]
        chosen.sort(key=lambda x: ALGORITHMS.index(x[0].cell["algorithm"]))
        if not chosen:
            continue
        fig, axes = plt.subplots(len(chosen), 1, figsize=(9, 2.1 * len(chosen) + 0.6),
                                 sharex=True, squeeze=False)
        for ax, (run, r) in zip(axes[:, 0], chosen):
            t, cwnd, ssthresh, flight = read_trace(r["trace"])
            bdp = bdp_bytes(run.rtt_ms) / 1000
            ax.step(t, flight, where="post", color="tab:orange", linewidth=0.6,
                    label="in flight")
            if any(cwnd):
                ax.step(t, cwnd, where="post", color="tab:blue", linewidth=0.9, label="cwnd")
                ax.step(t, [s if s < 1e5 else float("nan") for s in ssthresh], where="post",
                        color="tab:green", linewidth=0.6, linestyle="--", label="ssthresh")
            ax.axhline(bdp + run.queue * PACKET / 1000, color="grey", linestyle=":",
                       linewidth=0.8, label="BDP + queue")
            name = ("Linux kernel cubic" if run.cell["algorithm"] == "kernel"
                    else f"node {run.cell['algorithm']}")
            ax.set_title(f"{name}: {r['goodput_bps'] / 1e6:.2f} Mbit/s, "
                         f"{r['retransmissions']} retransmissions", fontsize=9)
            ax.set_ylabel("kB")
            top = max(max(flight, default=0), max(cwnd, default=0))
            ax.set_ylim(0, min(top, 3 * (bdp + run.queue * PACKET / 1000)) * 1.1 + 1)
            ax.legend(fontsize=7, loc="upper right")
        run0 = chosen[0][0]
        axes[-1, 0].set_xlabel("seconds since the connection opened")
        fig.suptitle(f"congestion window over time: 10 Mbit/s, {run0.rtt_ms} ms round trip, "
                     f"{run0.queue}-packet queue, loss {loss:g}%", fontsize=10)
        fig.tight_layout()
        fig.savefig(out / f"cwnd-rtt{run0.rtt_ms}-loss{f'{loss:g}'.replace('.', '_')}.png",
                    dpi=80)
        plt.close(fig)


def goodput_pictures(out, cells):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    for qname in QUEUES:
        runs = [(run, rs) for run, rs in cells.values() if run.cell["queue"] == qname]
        if not runs:
            continue
        rtts = sorted({run.rtt_ms for run, _ in runs})
        fig, axes = plt.subplots(1, len(rtts), figsize=(4 * len(rtts), 3.4), squeeze=False)
        for ax, rtt in zip(axes[0], rtts):
            here = [(run, rs) for run, rs in runs if run.rtt_ms == rtt]
            losses = sorted({run.loss for run, _ in here})
            for a in ALGORITHMS:
                pts = sorted((run.loss, mean_ci([r["goodput_bps"] for r in rs]))
                             for run, rs in here if run.cell["algorithm"] == a)
                if pts:
                    ax.errorbar([p[0] for p in pts], [p[1][0] / 1e6 for p in pts],
                                yerr=[0 if math.isnan(p[1][1]) else p[1][1] / 1e6 for p in pts],
                                marker="o", markersize=3, capsize=2, linewidth=0.8,
                                label="kernel cubic" if a == "kernel" else a)
            xs = [x for x in losses if x > 0]
            if xs:
                low = min(xs[0], 0.25)
                fine = [low * (xs[-1] / low) ** (i / 40) for i in range(41)]
                ax.plot(fine, [mathis_bps(NODE_MSS, rtt, x) / 1e6 for x in fine], color="black",
                        linestyle=":", linewidth=1, label="Mathis (MSS 1360)")
            ax.set_title(f"{rtt} ms round trip, queue {qname}×BDP", fontsize=9)
            ax.set_xlabel("loss of data datagrams (%)")
            ax.set_ylabel("goodput (Mbit/s)")
            ax.set_ylim(0, RATE / 1e6 * 1.05)
        axes[0][-1].legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(out / f"goodput-queue{qname.replace('.', '_')}.png", dpi=80)
        plt.close(fig)


# --- main ----------------------------------------------------------------------------------

def kernel_available(args, work):
    """None when Linux nodes run here, else why not (from ipnet up's own check)."""
    if not (Path(args.node).parent / "linuxnode").exists():
        return f"{Path(args.node).parent / 'linuxnode'} is not built"
    topo = work / "probe.topo"
    topo.write_text("linux host k1 k2\nlink k1 k2\n")
    net = work / "probe"
    subprocess.run([sys.executable, IPNET, "gen", topo, net, "--base-port",
                    str(free_base(30000))], check=True, capture_output=True)
    (net / "s").write_text("quit\n")
    r = subprocess.run([sys.executable, IPNET, "up", net, "--script", net / "s"],
                       capture_output=True, text=True, timeout=60)
    shutil.rmtree(net)
    if r.returncode:
        return (r.stdout + r.stderr).strip().splitlines()[-1]
    return None


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("--out", type=Path, default=REPO / "build" / "cclab",
                   help="folder of the tables and pictures (default build/cclab)")
    p.add_argument("--quick", action="store_true",
                   help="a smoke run: cubic and kernel, 40 ms, queue 1×BDP, no loss and 2%%, "
                        "one seed of 3 s, every part (the options below still choose)")
    p.add_argument("--parts", default=",".join(PARTS), help="comma-separated, of " + ", ".join(PARTS))
    p.add_argument("--algorithms", help="of " + ", ".join(ALGORITHMS) + " (default all)")
    p.add_argument("--rtts", help="round trips, ms (default " + ",".join(map(str, RTTS)) + ")")
    p.add_argument("--queues", help="times the BDP, of " + ", ".join(QUEUES) + " (default all)")
    p.add_argument("--losses", help="percent (default " +
                   ",".join(f"{x:g}" for x in LOSSES) + ")")
    p.add_argument("--seeds", type=int, help="runs of each cell (default 3)")
    p.add_argument("--duration", type=float, help="seconds of each flow (default 6)")
    p.add_argument("--figure-duration", type=float, help="seconds of the figures' flows "
                   "(default 30)")
    p.add_argument("--figure-rtt", type=int, help="round trip of the figures, ms (default 100)")
    p.add_argument("--figure-queue", default="1", choices=list(QUEUES))
    p.add_argument("--jobs", type=int, help="runs at once, each on cores of its own "
                   "(default: as many as groups of --cores-per-job fit, at most 3)")
    p.add_argument("--cores-per-job", type=int, default=4)
    p.add_argument("--node", default=str(REPO / "build" / "ipnode"))
    p.add_argument("--keep", action="store_true", help="keep every run's folder in --out/runs")
    p.add_argument("--list", action="store_true", help="list the runs and stop")
    a = p.parse_args()
    defaults = dict(algorithms=",".join(ALGORITHMS), rtts=",".join(map(str, RTTS)),
                    queues=",".join(QUEUES), losses=",".join(f"{x:g}" for x in LOSSES),
                    seeds=3, duration=6.0, figure_duration=30.0, figure_rtt=100)
    if a.quick:
        defaults.update(algorithms="cubic,kernel", rtts="40", queues="1", losses="0,2",
                        seeds=1, duration=3.0, figure_duration=4.0, figure_rtt=40)
    for k, v in defaults.items():
        if getattr(a, k) is None:
            setattr(a, k, v)
    a.parts = [x for x in a.parts.split(",") if x]
    a.algorithms = [x for x in a.algorithms.split(",") if x]
    a.rtts = [int(x) for x in a.rtts.split(",")]
    a.queues = [x for x in a.queues.split(",") if x]
    a.losses = [float(x) for x in a.losses.split(",")]
    for what, values, known in (("part", a.parts, PARTS), ("algorithm", a.algorithms, ALGORITHMS),
                                ("queue", a.queues, QUEUES)):
        for v in values:
            if v not in known:
                p.error(f"unknown {what} {v!r}: one of {', '.join(known)}")
    a.out = a.out.resolve()
    if a.out == (REPO / "docs").resolve() or (REPO / "docs").resolve() in a.out.parents:
        p.error("--out is under docs/: the committed pictures are copied there by hand")
    return a


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--kernel-sink":
        return kernel_sink([int(x) for x in sys.argv[2:] if x != "--no-sack"],
                           "--no-sack" not in sys.argv)
    if len(sys.argv) > 1 and sys.argv[1] == "--kernel-send":
        k = argparse.ArgumentParser()
        k.add_argument("--kernel-send", nargs=2)
        k.add_argument("--seconds", type=float)
        k.add_argument("--cc", default="cubic")
        k.add_argument("--trace-prefix")
        ka = k.parse_args()
        return kernel_send(ka.kernel_send[0], [int(x) for x in ka.kernel_send[1].split(",")],
                           ka.seconds, ka.cc, ka.trace_prefix)
    args = parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    per = min(args.cores_per_job, len(cpus))
    jobs = args.jobs or max(1, min(3, len(cpus) // per))
    if jobs * per > len(cpus):
        sys.exit(f"cclab: {jobs} jobs of {per} cores need {jobs * per}; {len(cpus)} here")
    slots = [cpus[len(cpus) - (i + 1) * per:len(cpus) - i * per] for i in range(jobs)]
    args.out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="cclab-") as tmp:
        work = args.out / "runs" if args.keep else Path(tmp)
        work.mkdir(exist_ok=True)
        args.kernel_ok = True
        if "kernel" in args.algorithms or {"mixed", "recovery"} & set(args.parts):
            why = kernel_available(args, work)
            args.kernel_ok = why is None
            if why:
                print(f"cclab: kernel cells skipped: {why}", flush=True)
        runs = plan(args)
        if args.list:
            for r in runs:
                print(r.name)
            return 0
        longest = max((r.duration for r in runs), default=0)
        args.big = work / "big.bin"
        with open(args.big, "wb") as f:
            f.write(os.urandom(int(RATE / 8 * (longest + 2) * 1.2)))
        load_before = open("/proc/loadavg").read().split()[:3]
        print(f"cclab: {len(runs)} runs, {jobs} at once on cores "
              f"{' | '.join(','.join(map(str, s)) for s in slots)}; load {' '.join(load_before)}",
              flush=True)
        started = time.monotonic()
        done, failures, lock = [], [], threading.Lock()
        free = list(range(jobs))

        def one(run):
            with lock:
                slot = free.pop()
            try:
                results = execute(run, work, args, slots[slot], 31000 + slot * 2000)
                with lock:
                    done.append((run, results))
                    print(f"[{len(done) + len(failures)}/{len(runs)} "
                          f"{time.monotonic() - started:.0f}s] {run.name}: " +
                          ", ".join(f"{r['goodput_bps'] / 1e6:.2f}" for r in results) +
                          " Mbit/s", flush=True)
            except Exception as e:  # one failed run is reported, the others go on
                with lock:
                    failures.append((run, str(e)))
                    print(f"cclab: {run.name} failed: {e}", flush=True)
            finally:
                with lock:
                    free.append(slot)

        # Longest runs first, so the parallel jobs end together.
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            list(pool.map(one, sorted(runs, key=lambda r: -r.duration)))
        elapsed = time.monotonic() - started
        load_after = open("/proc/loadavg").read().split()[:3]
    printed = report(args, runs, done, failures)
    with open(args.out / "summary.md", "w") as f:
        f.write(f"command: bench/cclab.py {' '.join(sys.argv[1:])}\n\n")
        f.write(f"machine: {os.uname().nodename}, {len(cpus)} cores, "
                f"{jobs} runs at once, {per} cores each (every process of a run on a core of "
                f"its own: {'no, some shared' if any(r[0]['cores_shared'] for _, r in done) else 'yes'})\n\n")
        f.write(f"load average before {' '.join(load_before)}, after {' '.join(load_after)}; "
                f"{len(done)} runs in {elapsed:.0f} s, {len(failures)} failed\n\n")
        for run, why in failures:
            f.write(f"- failed: {run.name}: {why[:300]}\n")
        for part in printed:
            f.write(f"\n## {part}\n\n" + (args.out / f"{part}.md").read_text())
    print((args.out / "summary.md").read_text())
    print(f"cclab: tables and pictures in {args.out}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
