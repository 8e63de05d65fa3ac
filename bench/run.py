#!/usr/bin/python3
"""Throughput benchmark of bulk transfers.

Measures (a) the loopback ceiling of raw UDP with the transfer's datagram sizes and window,
directly and through a relay process, and (b) rf/sf of one file between two build/ipnode
processes on a direct link and through a router node. Prints a table with the median of the
runs, the ratio of each transfer to its matching ceiling and the CPU seconds per transferred
MiB of every process. MB/s means 10^6 bytes per second.
"""

import argparse
import filecmp
import os
import re
import statistics
import subprocess
import sys
import tempfile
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
    p.add_argument("--quick", action="store_true", help="8 MiB file and one run of each")
    p.add_argument("--runs", type=int, help="runs of each measurement (default 3)")
    p.add_argument("--size-mib", type=int, help="size of the transferred file (default 64)")
    p.add_argument("--part", choices=["all", "ceiling", "nodes"], default="all")
    p.add_argument("--tahoe", action="store_true", help="send with the tahoe congestion control")
    p.add_argument("--timeout", type=float, default=600, help="longest transfer, seconds")
    a = p.parse_args()
    a.runs = a.runs or (1 if a.quick else 3)
    a.size_mib = a.size_mib or (8 if a.quick else 64)
    return a


def cpu_seconds(pid):
    """utime + stime of a live process, from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# --- (a) the raw UDP ceiling --------------------------------------------------------------

def ceiling_once(build, mode, size_mib):
    r = subprocess.run([str(Path(build) / "udp_ceiling"), "--mode", mode, "--mib", str(size_mib),
                        "--seconds", "30"], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise Failed(f"udp_ceiling --mode {mode} failed: {r.stderr.strip()}")
    values = dict(kv.split("=") for kv in r.stdout.split())
    cpu = {role: float(values[f"cpu_s_per_mib_{role}"]) for role in ("sender", "receiver", "relay")}
    if mode == "direct":
        del cpu["relay"]
    return float(values["mb_per_s"]), cpu


# --- (b) rf/sf between nodes ---------------------------------------------------------------

def wait_listening(node, rf_mark, timeout=10):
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
        if node.out.wait_for(lambda d: re.search(rb" %d +0\.0\.0\.0 +0 +LISTEN" % RECV_PORT,
                                                 d[mark:]) is not None, 1):
            return
    raise Unavailable(f"no listener on port {RECV_PORT} after rf")


def wait_file(path, size, timeout=60):
    """rf writes the file after announcing the total; waits until all of it is there."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.stat().st_size >= size:
            return
        time.sleep(0.05)
    raise Failed(f"{path.name} not written in full within {timeout}s")


def transfer_once(conftest, topology, dst_ip, payload, size, workdir, args):
    """One sf from h1 to h2; returns (seconds, {node: cpu seconds})."""
    workdir.mkdir()
    configs = conftest.build_net(workdir, topology)
    nodes = {}
    try:
        for name, path in configs.items():
            nodes[name] = conftest.Node(path, name=name)
        src, dst = nodes["h1"], nodes["h2"]
        received = workdir / "received.bin"
        try:
            wait_listening(dst, dst.cmd(f"rf {received} {RECV_PORT}"))
            cpu_before = {name: cpu_seconds(n.proc.pid) for name, n in nodes.items()}
            start = time.monotonic()
            sent_mark = src.cmd(f"sf {payload} {dst_ip} {RECV_PORT}" +
                                (" tahoe" if args.tahoe else ""))
        except (BrokenPipeError, ProcessLookupError, FileNotFoundError) as e:
            raise Unavailable(f"node went away: {e}")
        if not dst.out.wait_for(lambda d: b"recvfile done:" in d, args.timeout):
            raise Failed(f"no 'recvfile done' within {args.timeout}s; sender said: "
                         f"{src.stdout(sent_mark)[-300:].strip()!r}")
        seconds = time.monotonic() - start
        cpu = {name: cpu_seconds(n.proc.pid) - cpu_before[name] for name, n in nodes.items()}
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
        return seconds, cpu
    finally:
        for n in nodes.values():
            n.stop()


def make_payload(path, size):
    with open(path, "wb") as f:
        for _ in range(size // (1 << 20)):
            f.write(os.urandom(1 << 20))
        f.write(os.urandom(size % (1 << 20)))


# --- reporting --------------------------------------------------------------------------------

def median_row(label, runs, size, ceiling=None):
    """runs: list of (MB/s, {process: cpu s per MiB}); returns a table row."""
    mbps = statistics.median(r[0] for r in runs)
    cpu = {p: statistics.median(r[1][p] for r in runs) for p in runs[0][1]}
    ratio = f"{mbps / ceiling:.3f}" if ceiling else "-"
    cpu_text = "  ".join(f"{p} {v:.4f}" for p, v in cpu.items())
    return (label, f"{mbps:.1f}", f"{ceiling:.1f}" if ceiling else "-", ratio, cpu_text), mbps


def print_table(rows, size_mib, runs):
    print(f"\nThroughput, {size_mib} MiB per transfer, median of {runs} run(s); "
          "MB/s = 10^6 bytes/s; CPU = seconds per transferred MiB")
    header = ("path", "MB/s", "ceiling", "ratio", "CPU s/MiB per process")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(4)]
    for r in [header] + rows:
        print(f"{r[0]:<{widths[0]}}  {r[1]:>{widths[1]}}  {r[2]:>{widths[2]}}  "
              f"{r[3]:>{widths[3]}}  {r[4]}")


def main():
    args = parse_args()
    os.environ["IPNODE_BIN"] = str(Path(args.build) / "ipnode")
    sys.path.insert(0, str(REPO / "tests" / "functional"))
    import conftest  # the functional tests' node driver and configuration writer

    size = args.size_mib << 20
    rows, ceilings, failed = [], {}, False

    if args.part in ("all", "ceiling"):
        for mode, label in (("direct", "raw UDP direct"), ("relay", "raw UDP via relay")):
            runs = []
            for i in range(args.runs):
                runs.append(ceiling_once(args.build, mode, args.size_mib))
                print(f"{label} run {i + 1}/{args.runs}: {runs[-1][0]:.1f} MB/s", flush=True)
            row, ceilings[mode] = median_row(label, runs, size)
            rows.append(row)

    if args.part in ("all", "nodes"):
        with tempfile.TemporaryDirectory(prefix="ipnode-bench-") as tmp:
            payload = Path(tmp) / "payload.bin"
            make_payload(payload, size)
            cases = (("sf/rf direct link", conftest.TWO_HOSTS, "10.0.0.2", "direct"),
                     ("sf/rf via router", conftest.HOST_ROUTER_HOST, "10.1.0.2", "relay"))
            for n, (label, topology, dst_ip, ceiling_mode) in enumerate(cases):
                runs = []
                try:
                    for i in range(args.runs):
                        work = Path(tmp) / f"case{n}-run{i}"
                        seconds, cpu = transfer_once(conftest, topology, dst_ip, payload, size,
                                                     work, args)
                        mib = size / (1 << 20)
                        runs.append((size / seconds / 1e6, {p: c / mib for p, c in cpu.items()}))
                        print(f"{label} run {i + 1}/{args.runs}: {runs[-1][0]:.1f} MB/s "
                              f"in {seconds:.2f} s", flush=True)
                    rows.append(median_row(label, runs, size, ceilings.get(ceiling_mode))[0])
                except Unavailable as e:
                    rows.append((label, "n/a", "-", "-", f"not measured: {e}"))
                except Failed as e:
                    failed = True
                    rows.append((label, "FAIL", "-", "-", str(e)))

    print_table(rows, args.size_mib, args.runs)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
