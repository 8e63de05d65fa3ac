#!/usr/bin/python3
"""Throughput benchmark of bulk transfers.

Measures (a) the loopback ceiling of raw UDP with the transfer's datagram sizes and window,
directly and through a relay process: one datagram per system call, batched (up to 64 per
recvmmsg/sendmmsg), and with segmentation and receive offload as the node moves them (UDP GSO
and GRO), each datagram answered as the node's transfer is, and one way; (b) rf/sf of one file
between two build/ipnode processes on a direct link and through a router node (also through a
router that holds 10,000 static routes no packet of the transfer matches: its ratio column is
against the same router with its handful of routes, measured in the same run), and (c) one file
between a node and the Linux kernel's TCP (through build/tunlink, in a private network
namespace; needs root and /dev/net/tun). Every process runs pinned to a core of its own (the
output names them). Prints a table with the median of the runs, the ratio of each transfer to
its matching ceiling (the answered GSO/GRO one), and per process the CPU seconds and the
context switches per transferred MiB. MB/s means 10^6 bytes per second. With --compare DIR the
node rows run alternately with the build in DIR too, each with rows of its own.
"""

import argparse
import filecmp
import hashlib
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
RECV_PORT = 7000  # the virtual TCP port rf listens on


class Unavailable(Exception):
    """The node cannot run the transfer at all (it has no rf/sf yet, or does not start)."""


class Failed(Exception):
    """The transfer ran but did not finish correctly."""


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(REPO / "build"), help="build directory (default build/)")
    p.add_argument("--compare", metavar="DIR", action="append", default=[],
                   help="also run the node rows with the build in DIR, alternating with --build "
                        "run by run (may be given more than once)")
    p.add_argument("--cores", metavar="LIST",
                   help="cores to pin the processes to, such as 4,5,6 (default: the last three "
                        "this process may use)")
    p.add_argument("--quick", action="store_true", help="8 MiB file and one run of each")
    p.add_argument("--runs", type=int, help="runs of each measurement (default 3)")
    p.add_argument("--size-mib", type=int, help="size of the transferred file (default 64)")
    p.add_argument("--part", choices=["all", "ceiling", "nodes", "kernel"], default="all")
    p.add_argument("--tahoe", action="store_true", help="send with the tahoe congestion control")
    p.add_argument("--tcp", metavar="PROFILE[:ALGORITHM]",
                   help="the nodes' tcp line (such as standard:cubic); sf then names ALGORITHM")
    p.add_argument("--timeout", type=float, default=600, help="longest transfer, seconds")
    a = p.parse_args()
    a.runs = a.runs or (1 if a.quick else 3)
    a.size_mib = a.size_mib or (8 if a.quick else 64)
    a.tcp_line = " ".join(a.tcp.split(":")) if a.tcp else None
    a.cores = choose_cores(a.cores)
    a.algorithm = ("tahoe" if a.tahoe else
                   a.tcp.split(":")[1] if a.tcp and ":" in a.tcp else "")
    return a


def with_tcp(topology, args):
    """The topology with the nodes' tcp line of --tcp."""
    return {name: dict(node, tcp=args.tcp_line) for name, node in topology.items()}


def choose_cores(text):
    """Three cores for the processes of one measurement (sender, receiver, relay or router): the
    listed ones, or the last three this process may run on. With fewer, some share one."""
    allowed = sorted(os.sched_getaffinity(0))
    if text:
        cores = [int(c) for c in text.split(",") if c.strip()]
        bad = [c for c in cores if c not in allowed]
        if bad or not cores:
            sys.exit(f"run.py: --cores {text}: this machine lets it use cores {allowed}")
    else:
        cores = allowed[-3:]
    while len(cores) < 3:
        cores.append(cores[-1])
    return cores


def pin(pid, core):
    """Every thread of a process onto one core (threads it starts later inherit it)."""
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            os.sched_setaffinity(int(tid), {core})
    except (FileNotFoundError, ProcessLookupError):
        pass


def usage_so_far(pid):
    """(CPU seconds, voluntary and involuntary context switches) of every thread of a live
    process so far, to the nanosecond (/proc/PID/task/*/schedstat and status)."""
    cpu, total = 0, 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu += int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return cpu / 1e9, total


def stop_counting(node, timeout=10):
    """Ends a node (its standard input closed) and returns its (CPU seconds, context switches)
    over its whole life, threads that ended included (from wait4)."""
    node.close_stdin()
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(node.proc.pid, os.WNOHANG)
        if pid != 0:
            node.proc.returncode = os.waitstatus_to_exitcode(status)
            return usage.ru_utime + usage.ru_stime, usage.ru_nvcsw + usage.ru_nivcsw
        if time.monotonic() > deadline:
            node.proc.kill()
            deadline = float("inf")
        time.sleep(0.01)


def cpu_seconds(pid):
    """utime + stime of a live process, from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# --- (a) the raw UDP ceiling --------------------------------------------------------------

def ceiling_once(build, mode, flags, size_mib, cores):
    """One udp_ceiling run: (MB/s, {role: cpu s per MiB}, {role: switches per MiB})."""
    r = subprocess.run([str(Path(build) / "udp_ceiling"), "--mode", mode, "--mib", str(size_mib),
                        "--seconds", "30", "--cores", ",".join(map(str, cores))] + flags,
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise Failed(f"udp_ceiling --mode {mode} failed: {r.stderr.strip()}")
    values = dict(kv.split("=") for kv in r.stdout.split())
    roles = ("sender", "receiver") + (("relay",) if mode == "relay" else ())
    cpu = {role: float(values[f"cpu_s_per_mib_{role}"]) for role in roles}
    ctx = {role: float(values[f"ctx_per_mib_{role}"]) for role in roles}
    return float(values["mb_per_s"]), cpu, ctx


# --- (b) rf/sf between nodes ---------------------------------------------------------------

def wait_listening(node, rf_mark, timeout=10, port=RECV_PORT):
    """Lists the sockets until rf's listener shows; raises Unavailable when rf is unknown."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if node.proc.poll() is not None:
            why = node.stderr()[-300:].strip()
            raise Unavailable(f"{node.name} exited with status {node.proc.returncode}" +
                              (f": {why}" if why else ""))
        if "Invalid command: rf" in node.stdout(rf_mark):
            raise Unavailable("the node has no rf command yet")
        mark = node.cmd("ls")
        if node.out.wait_for(lambda d: re.search(rb" %d +0\.0\.0\.0 +0 +LISTEN" % port,
                                                 d[mark:]) is not None, 1):
            return
    raise Unavailable(f"no listener on port {port} after rf")


def wait_file(path, size, timeout=60):
    """rf writes the file after announcing the total; waits until all of it is there."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.stat().st_size >= size:
            return
        time.sleep(0.05)
    raise Failed(f"{path.name} not written in full within {timeout}s")


def transfer_once(conftest, topology, dst_ip, payload, size, workdir, args, build):
    """One sf from h1 to h2 with the node of `build`; returns (seconds, {node: cpu seconds},
    {node: context switches})."""
    workdir.mkdir()
    configs = conftest.build_net(workdir, with_tcp(topology, args))
    conftest.BIN = str(Path(build) / "ipnode")
    nodes = {}
    try:
        for name, path in configs.items():
            nodes[name] = conftest.Node(path, name=name)
        src, dst = nodes["h1"], nodes["h2"]
        received = workdir / "received.bin"
        try:
            wait_listening(dst, dst.cmd(f"rf {received} {RECV_PORT}"))
            for name, n in nodes.items():
                pin(n.proc.pid, args.cores[NODE_CORE[name]])
            before = {name: usage_so_far(n.proc.pid) for name, n in nodes.items()}
            start = time.monotonic()
            sent_mark = src.cmd(f"sf {payload} {dst_ip} {RECV_PORT} {args.algorithm}".rstrip())
        except (BrokenPipeError, ProcessLookupError, FileNotFoundError) as e:
            raise Unavailable(f"node went away: {e}")
        if not dst.out.wait_for(lambda d: b"recvfile done:" in d, args.timeout):
            raise Failed(f"no 'recvfile done' within {args.timeout}s; sender said: "
                         f"{src.stdout(sent_mark)[-300:].strip()!r}")
        seconds = time.monotonic() - start
        done = f"recvfile done:  read {size} bytes total"
        if done not in dst.stdout():
            raise Failed(f"receiver reported {dst.stdout().split('recvfile done:')[1][:40]!r}")
        try:
            src.expect(f"Sent {size} total bytes", start=sent_mark, timeout=10)
        except AssertionError as e:
            raise Failed(str(e).splitlines()[0])
        wait_file(received, size)
        if not filecmp.cmp(payload, received, shallow=False):
            raise Failed("received file differs from the sent one")
        received.unlink()
        # Counted to each node's end (the threads of sf and rf have ended by then), which adds
        # the few switches of an idle node's exit.
        end = {name: stop_counting(n) for name, n in nodes.items()}
        cpu = {name: end[name][0] - before[name][0] for name in nodes}
        ctx = {name: end[name][1] - before[name][1] for name in nodes}
        return seconds, cpu, ctx
    finally:
        for n in nodes.values():
            n.stop()


NODE_CORE = {"h1": 0, "h2": 1, "r1": 2}  # index into args.cores


def run_case(label, args, size, once, ceiling=None, builds=(None,)):
    """Calls once(run index, build) -> (seconds, {process: cpu seconds}[, {process: context
    switches}]) args.runs times for each build, the builds taking turns run by run; ceiling is
    the matching ceiling's MB/s, or a list of one per build. Returns ([table row per build],
    whether it failed)."""
    mib = size / (1 << 20)
    labels = [label if b is None or len(builds) == 1 else f"{label} [{build_name(b)}]"
              for b in builds]
    runs = {b: [] for b in builds}
    try:
        for i in range(args.runs):
            for b, name in zip(builds, labels):
                seconds, cpu, *ctx = once(i, b)
                runs[b].append((size / seconds / 1e6, {p: c / mib for p, c in cpu.items()},
                                {p: c / mib for p, c in ctx[0].items()} if ctx else {}))
                print(f"{name} run {i + 1}/{args.runs}: {runs[b][-1][0]:.1f} MB/s in "
                      f"{seconds:.2f} s", flush=True)
        ceilings = ceiling if isinstance(ceiling, list) else [ceiling] * len(builds)
        return [median_row(name, runs[b], c)[0]
                for b, name, c in zip(builds, labels, ceilings)], False
    except Unavailable as e:
        return [(name, "n/a", "-", "-", f"not measured: {e}", "") for name in labels], False
    except Failed as e:
        return [(name, "FAIL", "-", "-", str(e), "") for name in labels], True


def build_name(build):
    """A build directory as the rows name it: its parent's name (the tree it was built from)."""
    path = Path(build).resolve()
    return path.parent.name if path.name.startswith("build") else path.name


MANY_ROUTES = 10_000


def many_routes(count):
    """`count` distinct static routes of lengths 16 to 32 inside 172.16.0.0/12 (no packet of the
    transfer goes there), all via h1, so the router's table holds many lengths."""
    routes, i = {}, 0
    while len(routes) < count:
        bits = 16 + i % 17
        value = (0xAC100000 | (i * 2654435761) & 0xFFFFF) & (0xFFFFFFFF << (32 - bits))
        routes[(value, bits)] = None
        i += 1
    return [(f"{v >> 24}.{v >> 16 & 255}.{v >> 8 & 255}.{v & 255}/{bits}", "10.0.0.1")
            for v, bits in routes]


def measure_nodes(args, conftest, payload, size, tmp, ceilings):
    """Rows of (b), for each build; the second value is True on failure."""
    heavy = {name: dict(node) for name, node in conftest.HOST_ROUTER_HOST.items()}
    heavy["r1"]["routes"] = many_routes(MANY_ROUTES)
    cases = (("sf/rf direct link", conftest.TWO_HOSTS, "10.0.0.2", "direct"),
             ("sf/rf via router", conftest.HOST_ROUTER_HOST, "10.1.0.2", "relay"),
             (f"sf/rf via router, {MANY_ROUTES:,} routes", heavy, "10.1.0.2", "router"))
    builds = [args.build] + args.compare
    rows, failed = [], False
    for n, (label, topology, dst_ip, ceiling_mode) in enumerate(cases):
        if ceiling_mode == "router":  # against the router with a handful of routes, per build
            handful = [r[1] for r in rows[-len(builds):]]
            ceiling = [float(h) if h.replace(".", "").isdigit() else None for h in handful]
        else:
            ceiling = [ceilings.get((ceiling_mode, "offload"))] * len(builds)
        case_rows, case_failed = run_case(
            label, args, size,
            lambda i, b, n=n, topology=topology, dst_ip=dst_ip: transfer_once(
                conftest, topology, dst_ip, payload, size,
                tmp / f"case{n}-run{i}-{builds.index(b)}", args, b),
            ceiling, builds)  # each build's row against its own ceiling
        rows += case_rows
        failed = failed or case_failed
    return rows, failed


# --- (c) a node and the kernel ------------------------------------------------------------------

class KernelBench:
    """r1 of tests/functional/kernelnet.py and the kernel on its link, in a namespace of their
    own; every run uses a fresh port."""

    def __init__(self, workdir, args):
        import kernelnet
        import netns
        self.kernelnet, self.nodes, self.link, self.ns = kernelnet, [], None, None
        self.port = RECV_PORT
        try:
            self.ns = netns.Netns()
        except netns.Unavailable as e:
            raise Unavailable(str(e))
        try:
            nodes, self.link, _ = kernelnet.start_kernel_net(
                self.ns, workdir, self._start_node, log_level=None, tcp=args.tcp_line)
            self.algorithm = args.algorithm
        except AssertionError as e:  # tunlink or a node did not start
            self.close()
            raise Unavailable(str(e).splitlines()[0])
        self.r1 = nodes["r1"]
        pin(self.r1.proc.pid, args.cores[0])
        pin(self.link.proc.pid, args.cores[1])

    def _start_node(self, config, **kwargs):
        import conftest
        self.nodes.append(conftest.Node(config, **kwargs))
        return self.nodes[-1]

    def kernel_socket(self, timeout):
        s = self.ns.socket()
        s.settimeout(timeout)
        return s

    def close(self):
        for n in self.nodes:
            n.stop()
        if self.link:
            self.link.stop()
        self.ns.close()

    def node_to_kernel(self, payload, size, digest, timeout):
        """sf on r1 to a kernel socket that reads to the end; returns (seconds, cpu)."""
        self.port += 1
        with self.kernel_socket(timeout) as listener:
            listener.bind((self.kernelnet.KERNEL, self.port))
            listener.listen(1)
            before = self._cpu()
            start = time.monotonic()
            mark = self.r1.cmd(
                f"sf {payload} {self.kernelnet.KERNEL} {self.port} {self.algorithm}".rstrip())
            conn, _ = listener.accept()
            got, h = 0, hashlib.sha256()
            with conn:
                conn.settimeout(timeout)
                while chunk := conn.recv(1 << 18):
                    got += len(chunk)
                    h.update(chunk)
            seconds = time.monotonic() - start
            cpu = self._cpu(before)
        if got != size or h.digest() != digest:
            raise Failed(f"the kernel read {got} bytes" +
                         ("" if got != size else " that differ from the file"))
        try:
            self.r1.expect(f"Sent {size} total bytes", start=mark, timeout=10)
        except AssertionError as e:
            raise Failed(str(e).splitlines()[0])
        return seconds, cpu

    def kernel_to_node(self, data, received, timeout):
        """A kernel socket sendall()s to rf on r1; returns (seconds, cpu)."""
        self.port += 1
        mark = self.r1.cmd(f"rf {received} {self.port}")
        wait_listening(self.r1, mark, port=self.port)
        errors = []
        with self.kernel_socket(timeout) as s:
            before = self._cpu()
            start = time.monotonic()
            s.connect(("10.5.0.1", self.port))

            def send():
                try:
                    s.sendall(data)
                    s.shutdown(socket.SHUT_WR)
                except OSError as e:
                    errors.append(e)

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            if not self.r1.out.wait_for(lambda d: b"recvfile done:" in d[mark:], timeout):
                raise Failed(f"no 'recvfile done' within {timeout}s")
            seconds = time.monotonic() - start
            cpu = self._cpu(before)
            sender.join(timeout)
        if errors:
            raise Failed(f"the kernel's send failed: {errors[0]}")
        out = self.r1.stdout(mark)
        if f"recvfile done:  read {len(data)} bytes total" not in out:
            raise Failed(f"receiver reported {out.split('recvfile done:')[1][:40]!r}")
        wait_file(received, len(data))
        if received.read_bytes() != data:
            raise Failed("received file differs from the sent one")
        received.unlink()
        return seconds, cpu

    def _cpu(self, before=None):
        now = {"r1": cpu_seconds(self.r1.proc.pid), "tunlink": cpu_seconds(self.link.proc.pid)}
        return now if before is None else {p: now[p] - before[p] for p in now}


def measure_kernel(args, conftest, payload, size, tmp, ceilings):
    """Rows of (c): "node -> kernel" and "kernel -> node"; the second value is True on failure."""
    data = payload.read_bytes()
    digest = hashlib.sha256(data).digest()
    work = tmp / "kernel"
    work.mkdir()
    cases = (("node -> kernel", lambda i: bench.node_to_kernel(payload, size, digest,
                                                              args.timeout)),
             ("kernel -> node", lambda i: bench.kernel_to_node(data, work / "received",
                                                              args.timeout)))
    try:
        bench = KernelBench(work, args)
    except Unavailable as e:
        print(f"node <-> kernel not measured: {e}", flush=True)
        return [(label, "n/a", "-", "-", f"not measured: {e}", "") for label, _ in cases], False
    try:
        results = [run_case(label, args, size, lambda i, b, once=once: once(i))
                   for label, once in cases]
    finally:
        bench.close()
    return [r for rows, _ in results for r in rows], any(f for _, f in results)


def veth_once(data):
    """The kernel's own TCP between two namespaces over a veth pair: (seconds, {})."""
    import netns
    a, b = netns.Netns(), netns.Netns()
    try:
        steps = [(a, ["ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns",
                      str(b.holder.pid)]),
                 (a, ["ip", "addr", "add", "10.7.0.1/24", "dev", "v0"]),
                 (a, ["ip", "link", "set", "v0", "up"]),
                 (b, ["ip", "addr", "add", "10.7.0.2/24", "dev", "v1"]),
                 (b, ["ip", "link", "set", "v1", "up"])]
        for ns, cmd in steps:
            if ns.run(cmd).returncode != 0:
                raise Unavailable("cannot make a veth pair: " + " ".join(cmd))
        listener = b.socket()
        listener.bind(("10.7.0.2", RECV_PORT))
        listener.listen(1)
        sender = a.socket()
        sender.connect(("10.7.0.2", RECV_PORT))
        conn, _ = listener.accept()
        start = time.monotonic()
        threading.Thread(target=lambda: (sender.sendall(data), sender.close()),
                         daemon=True).start()
        got = 0
        while chunk := conn.recv(1 << 20):
            got += len(chunk)
        seconds = time.monotonic() - start
        conn.close()
        listener.close()
        if got != len(data):
            raise Failed(f"{got} of {len(data)} bytes over veth")
        return seconds, {}
    except netns.Unavailable as e:
        raise Unavailable(str(e))
    finally:
        a.close()
        b.close()


def measure_veth(args, conftest, payload, size, tmp, ceilings):
    """The kernel-to-kernel row over veth, for comparison in the same run."""
    data = payload.read_bytes()
    return run_case("kernel -> kernel (veth)", args, size, lambda i, b: veth_once(data))


def make_payload(path, size):
    with open(path, "wb") as f:
        for _ in range(size // (1 << 20)):
            f.write(os.urandom(1 << 20))
        f.write(os.urandom(size % (1 << 20)))


# --- reporting --------------------------------------------------------------------------------

def median_row(label, runs, ceiling=None):
    """runs: list of (MB/s, {process: cpu s per MiB}, {process: switches per MiB}); ceiling: the
    matching one's MB/s. Returns a table row and the median MB/s."""
    mbps = statistics.median(r[0] for r in runs)
    row = (label, f"{mbps:.1f}", "-", "-", cost_text(runs, 1, "{:.4f}"), cost_text(runs, 2, "{:.0f}"))
    return with_ceiling(row, ceiling), mbps


def cost_text(runs, column, fmt):
    """The median of each process's figure in runs' column, as "h1 0.0014  h2 0.0017"."""
    procs = runs[0][column]
    return "  ".join(f"{p} {fmt.format(statistics.median(r[column][p] for r in runs))}"
                     for p in procs)


def with_ceiling(row, ceiling):
    """The row with its ceiling's MB/s and its ratio to it."""
    if not ceiling or not row[1].replace(".", "").isdigit():
        return row
    return (row[0], row[1], f"{ceiling:.1f}", f"{float(row[1]) / ceiling:.3f}", *row[4:])


def print_table(rows, size_mib, runs, cores):
    print(f"\nThroughput, {size_mib} MiB per transfer, median of {runs} run(s); "
          "MB/s = 10^6 bytes/s; ceiling = raw UDP with GSO/GRO, each datagram answered; "
          "CPU = seconds and switches = context switches per transferred MiB")
    print(f"Pinned: sender, h1, r1 of the kernel rows on core {cores[0]}; receiver, h2, tunlink on "
          f"core {cores[1]}; relay and r1 between hosts on core {cores[2]}; load average "
          f"{' '.join(f'{v:.2f}' for v in os.getloadavg())}, {os.cpu_count()} cores")
    header = ("path", "MB/s", "ceiling", "ratio", "CPU s/MiB per process", "switches/MiB")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(5)]
    for r in [header] + rows:
        print(f"{r[0]:<{widths[0]}}  {r[1]:>{widths[1]}}  {r[2]:>{widths[2]}}  "
              f"{r[3]:>{widths[3]}}  {r[4]:<{widths[4]}}  {r[5]}".rstrip())


CEILINGS = (("direct", "single", [], "raw UDP direct"),
            ("relay", "single", [], "raw UDP via relay"),
            ("direct", "batched", ["--batch"], "raw UDP direct, batched"),
            ("relay", "batched", ["--batch"], "raw UDP relay, batched"),
            ("direct", "offload", ["--offload"], "raw UDP direct, GSO/GRO answered"),
            ("relay", "offload", ["--offload"], "raw UDP relay, GSO/GRO answered"),
            ("direct", "one way", ["--offload", "--one-way"], "raw UDP direct, GSO/GRO one way"),
            ("relay", "one way", ["--offload", "--one-way"], "raw UDP relay, GSO/GRO one way"))


def main():
    args = parse_args()
    os.environ["IPNODE_BIN"] = str(Path(args.build) / "ipnode")
    sys.path.insert(0, str(REPO / "tests" / "functional"))
    import conftest  # the functional tests' node driver and configuration writer

    size = args.size_mib << 20
    rows, ceilings, failed = [], {}, False

    if args.part in ("all", "ceiling", "nodes"):
        # The node rows' ceilings are measured in the same pass; --part nodes takes only those.
        for mode, kind, flags, label in CEILINGS:
            if args.part == "nodes" and kind != "offload":
                continue
            runs = []
            for i in range(args.runs):
                runs.append(ceiling_once(args.build, mode, flags, args.size_mib, args.cores))
                print(f"{label} run {i + 1}/{args.runs}: {runs[-1][0]:.1f} MB/s", flush=True)
            row, ceilings[(mode, kind)] = median_row(label, runs)
            rows.append(row)

    if args.part != "ceiling":
        with tempfile.TemporaryDirectory(prefix="ipnode-bench-") as tmp:
            payload = Path(tmp) / "payload.bin"
            make_payload(payload, size)
            for part, measure in (("nodes", measure_nodes), ("kernel", measure_kernel),
                                  ("kernel", measure_veth)):
                if args.part in ("all", part):
                    conftest.BIN = os.environ["IPNODE_BIN"]
                    part_rows, part_failed = measure(args, conftest, payload, size, Path(tmp),
                                                     ceilings)
                    rows += part_rows
                    failed = failed or part_failed

    print_table(rows, args.size_mib, args.runs, args.cores)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
