#!/usr/bin/python3
"""Linux nodes benchmark: what a Linux host costs, and how fast the kernel's TCP crosses an
ipnode router.

(a) iperf3 between two Linux hosts (tools/linuxnode) through one ipnode router, against its
ceiling measured in the same run: the same two kinds of namespace joined by veth pairs to a
third namespace whose kernel forwards between them (what Mininet gives), as a ratio. Every
process is pinned to a core of its own: the router, each linuxnode relay, the iperf3 client and
server. The veth part needs root (it makes network namespaces with `ip netns`).
(b) The cost of N Linux hosts on one ipnode router: processes, proportional memory (PSS) per
node and the seconds from `ipnet up` until every node is up.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "functional"))
from ipnet_helpers import processes_in  # noqa: E402

IPNET = REPO / "tools" / "ipnet"
PAIR = "linux host a b\nrouter r1\nlink a r1\nlink r1 b\n"
B_ADDR = "10.1.0.2"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(REPO / "build"), help="build directory (default build/)")
    p.add_argument("--seconds", type=int, default=5, help="length of each iperf3 run")
    p.add_argument("--runs", type=int, default=3, help="runs of each measurement (the median)")
    p.add_argument("--hosts", type=int, default=100, help="Linux hosts of part (b)")
    p.add_argument("--base-port", type=int, default=31000)
    return p.parse_args()


def median(values):
    return sorted(values)[len(values) // 2]


def gen(folder, topology, base_port):
    (folder.parent / f"{folder.name}.topo").write_text(topology)
    subprocess.run([str(IPNET), "gen", str(folder.parent / f"{folder.name}.topo"), str(folder),
                    "--base-port", str(base_port)], check=True, capture_output=True)


def iperf_pair(enter_a, enter_b, seconds, cores):
    """Mbit/s the iperf3 server in b receives from the client in a; enter_X prefixes a command
    to run it in that namespace."""
    server = subprocess.Popen([*enter_b, "iperf3", "-s", "-1", "-A", str(cores[0])],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):  # until the server listens
            probe = subprocess.run([*enter_b, "sh", "-c", "ss -ltn | grep -q :5201"])
            if probe.returncode == 0:
                break
            time.sleep(0.05)
        out = subprocess.run([*enter_a, "iperf3", "-c", B_ADDR, "-t", str(seconds), "-O", "1",
                              "-J", "-A", str(cores[1])], capture_output=True, text=True,
                             timeout=seconds + 30)
        return json.loads(out.stdout)["end"]["sum_received"]["bits_per_second"] / 1e6
    finally:
        server.wait(timeout=30)


class IpnodePair:
    """a - r1 - b: ipnode's r1 and two linuxnode processes, each pinned to its core."""

    def __init__(self, build, folder, base_port, cores):
        gen(folder, PAIR, base_port)
        self.procs = [subprocess.Popen(["taskset", "-c", str(cores[0]), str(build / "ipnode"),
                                        "-config", "r1.lnx"], cwd=folder,
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)]
        self.enter = {}
        for name, core in (("a", cores[1]), ("b", cores[2])):
            proc = subprocess.Popen(["taskset", "-c", str(core), str(build / "linuxnode"),
                                     "--config", f"{name}.linux", "--pidfile", f"{name}.pid"],
                                    cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
            if not proc.stdout.readline().startswith("linuxnode: up"):
                raise SystemExit(f"linuxnode {name} did not start")
            self.procs.append(proc)
            pid = (folder / f"{name}.pid").read_text().strip()
            self.enter[name] = [str(build / "linuxnode"), "--enter", pid]

    def close(self):
        for proc in self.procs:
            proc.stdin.close()
        for proc in self.procs:
            proc.wait(timeout=10)


class VethPair:
    """a - r - b: three network namespaces, veth pairs, the kernel forwarding in r."""

    NAMES = ("lnb-a", "lnb-r", "lnb-b")

    def __init__(self):
        a, r, b = self.NAMES
        steps = [["ip", "netns", "add", n] for n in self.NAMES] + [
            ["ip", "-n", a, "link", "add", "va", "type", "veth", "peer", "ra", "netns", r],
            ["ip", "-n", b, "link", "add", "vb", "type", "veth", "peer", "rb", "netns", r],
            ["ip", "-n", a, "addr", "add", "10.0.0.1/24", "dev", "va"],
            ["ip", "-n", r, "addr", "add", "10.0.0.2/24", "dev", "ra"],
            ["ip", "-n", r, "addr", "add", "10.1.0.1/24", "dev", "rb"],
            ["ip", "-n", b, "addr", "add", f"{B_ADDR}/24", "dev", "vb"],
            *[["ip", "-n", n, "link", "set", d, "up"]
              for n, d in ((a, "va"), (a, "lo"), (r, "ra"), (r, "rb"), (b, "vb"), (b, "lo"))],
            ["ip", "-n", a, "route", "add", "default", "via", "10.0.0.2"],
            ["ip", "-n", b, "route", "add", "default", "via", "10.1.0.1"],
            ["ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1"],
        ]
        try:
            for step in steps:
                subprocess.run(step, check=True, capture_output=True)
        except subprocess.CalledProcessError:
            self.close()
            raise
        self.enter = {"a": ["ip", "netns", "exec", a], "b": ["ip", "netns", "exec", b]}

    def close(self):
        for name in self.NAMES:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


def pss_kib(pid):
    try:
        text = Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return 0
    found = re.search(r"^Pss:\s+(\d+) kB", text, re.M)
    return int(found.group(1)) if found else 0


def many_hosts(build, folder, count, base_port):
    """(seconds until up, Linux node processes, PSS KiB per Linux node)."""
    gen(folder, f"router r1\nline g 1 hosts {count} linux\nlink r1 g1\n", base_port)
    start = time.monotonic()
    up = subprocess.Popen([str(IPNET), "up", str(folder), "--node", str(build / "ipnode")],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for line in up.stdout:
        if "nodes up in" in line:
            break
    seconds = time.monotonic() - start
    time.sleep(1)
    linux = [pid for pid in processes_in(folder)
             if Path(f"/proc/{pid}/exe").resolve().name in ("linuxnode",)]
    pss = sum(pss_kib(pid) for pid in linux)
    up.stdin.write("quit\n")
    up.stdin.close()
    up.wait(timeout=60)
    return seconds, len(linux), pss / count


def main():
    args = parse_args()
    build = Path(args.build).resolve()
    if os.cpu_count() < 5:
        print(f"note: {os.cpu_count()} cores; five processes share them")
    cores = [c % os.cpu_count() for c in range(1, 6)]
    work = Path(tempfile.mkdtemp(prefix="linuxnodes-bench-"))
    try:
        print(f"(a) iperf3 a -> b, {args.seconds} s, median of {args.runs} runs")
        pair = IpnodePair(build, work / "pair", args.base_port, cores[:3])
        try:
            ipnode = median([iperf_pair(pair.enter["a"], pair.enter["b"], args.seconds,
                                        cores[3:]) for _ in range(args.runs)])
        finally:
            pair.close()
        print(f"  through one ipnode router:          {ipnode:9.1f} Mbit/s")
        if os.geteuid() == 0 and shutil.which("ip"):
            veth = VethPair()
            try:
                kernel = median([iperf_pair(veth.enter["a"], veth.enter["b"], args.seconds,
                                            cores[3:]) for _ in range(args.runs)])
            finally:
                veth.close()
            print(f"  veth pairs, the kernel forwarding:  {kernel:9.1f} Mbit/s  (ceiling)")
            print(f"  ratio:                              {ipnode / kernel:9.3f}")
        else:
            print("  veth ceiling skipped: it needs root")
        print(f"(b) {args.hosts} Linux hosts on one ipnode router")
        seconds, procs, pss = many_hosts(build, work / "many", args.hosts,
                                         args.base_port + 100)
        print(f"  up in {seconds:.2f} s; {procs} processes (linuxnode and the first process "
              f"of its namespaces, per node); {pss / 1024:.2f} MiB PSS per node")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
