#!/usr/bin/python3
"""One network over three machines (network namespaces joined by a bridge, as in
tests/functional/test_machines.py) against the same network on one machine: the time a test
packet takes from `send` on h1 to its line on h2 through two routers, and the MB/s of one file
sent with sf/rf. Beside each, the ceiling measured in the same run: a kernel UDP round trip
between two of the machines (and on loopback), and raw UDP throughput is in bench/run.py.
Needs root (namespaces). MB/s means 10^6 bytes per second."""

import argparse
import random
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "functional"))

from conftest import Node  # noqa: E402
from ipnet_helpers import CHAIN, ipnet  # noqa: E402
from machines import Machines, address  # noqa: E402
from test_tcp_files import transfer  # noqa: E402

PLACE = {"h1": 0, "r1": 1, "r2": 2, "h2": 2}
H2 = "10.2.0.2"


def kernel_round_trip(sender_ns, receiver_ns, host, count):
    """Median µs of a UDP echo between two namespaces (the same one for loopback)."""
    rx = receiver_ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind((host, 0))
    tx = sender_ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.settimeout(2)
    times = []
    for _ in range(count):
        start = time.perf_counter()
        tx.sendto(b"x" * 64, rx.getsockname())
        data, peer = rx.recvfrom(100)
        rx.sendto(data, peer)
        tx.recvfrom(100)
        times.append((time.perf_counter() - start) * 1e6)
    rx.close()
    tx.close()
    return statistics.median(times)


def probe_times(h1, h2, count):
    """Median ms from typing `send` on h1 to h2's line (both shells' pipes included)."""
    times = []
    for i in range(count):
        line = f"Data:  p{i}\n".encode()
        start = time.perf_counter()
        h1.cmd(f"send {H2} p{i}")
        if not h2.out.wait_for(lambda d: line in d, 5):
            raise RuntimeError(f"probe {i} did not arrive")
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def network(folder, wraps):
    nodes = {n: Node(folder / f"{n}.lnx", name=n, wrap=wraps.get(n)) for n in PLACE}
    return nodes


def settle(nodes):
    h1, h2 = nodes["h1"], nodes["h2"]
    seen = f"Dst: {H2}, TTL:  29, Data:  ready".encode()
    deadline = time.monotonic() + 60
    while not h2.out.wait_for(lambda d: seen in d, 0.5):
        if time.monotonic() > deadline:
            raise RuntimeError("the network did not settle: " + h2.stderr()[-500:])
        h1.cmd(f"send {H2} ready")


def measure(folder, wraps, work, size, probes):
    nodes = network(folder, wraps)
    try:
        settle(nodes)
        probe = probe_times(nodes["h1"], nodes["h2"], probes)
        data = random.Random(size).randbytes(size)
        start = time.perf_counter()
        transfer(nodes["h1"], nodes["h2"], H2, data, work, timeout=600)
        rate = size / (time.perf_counter() - start) / 1e6
        return probe, rate
    finally:
        for node in nodes.values():
            node.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size-mib", type=int, default=16)
    p.add_argument("--probes", type=int, default=50)
    args = p.parse_args()
    size = args.size_mib << 20
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        topo = tmp / "chain.topo"
        topo.write_text(CHAIN)
        place = tmp / "chain.place"
        place.write_text("".join(f"{address(m)} {n}\n" for n, m in PLACE.items()))
        for name, extra in (("one", []), ("placed", ["--place", place])):
            done = ipnet("gen", topo, tmp / name, "--base-port", "26000", *extra)
            assert done.returncode == 0, done.stderr
        machines = Machines(3)
        try:
            kernel_across = kernel_round_trip(machines[0], machines[1], address(1), 200)
            kernel_loop = kernel_round_trip(machines[2], machines[2], "127.0.0.1", 200)
            (tmp / "w1").mkdir()
            (tmp / "w2").mkdir()
            across = measure(tmp / "placed", {n: machines[m].argv for n, m in PLACE.items()},
                             tmp / "w1", size, args.probes)
            one = measure(tmp / "one", {n: machines[0].argv for n in PLACE}, tmp / "w2", size,
                          args.probes)
        finally:
            machines.close()
    print(f"{'network h1-r1-r2-h2':32} {'probe send->line':>16} {'sf/rf MB/s':>11} "
          f"{'kernel UDP RTT':>15}")
    print(f"{'one machine (loopback)':32} {one[0]:13.2f} ms {one[1]:11.1f} "
          f"{kernel_loop:12.1f} us")
    print(f"{'three machines (bridge)':32} {across[0]:13.2f} ms {across[1]:11.1f} "
          f"{kernel_across:12.1f} us")
    print(f"({args.size_mib} MiB file, median of {args.probes} probes)")


if __name__ == "__main__":
    main()
