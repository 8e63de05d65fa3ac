#!/usr/bin/python3
"""How long a real client waits to connect to a node's listener under a flood of forged SYNs.

Three processes, each pinned to its own core: the server node h1 (listening on 9999), the
client node h2, and a flooder that plays a third neighbour on their link and sends SYNs from
ever new ports, paced to the rate asked for, never completing one. For each rate the client
opens --connects connections one after another (`c 10.0.0.1 9999`) and the wait of each is
timed from the command to its "Created new socket" line; a connect that fails (after its
20-second retry schedule) counts as failed. The ceiling beside each figure is the same wait
without a flood, measured in the same run. Also printed: the rate the flooder reached and
the log lines h1 wrote per second over the flood (at least 12 s).

    bench/synflood.py [--bin build/ipnode] [--rates 1500,5000,50000] [--connects 5]
"""

import argparse
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "functional"))
from conftest import build_net, udp_endpoint  # noqa: E402
from tcp_wire import SYN, build_ip, build_segment  # noqa: E402

TOPOLOGY = {
    "h1": {"ifs": [("if0", "10.0.0.1/24", "a")]},
    "peer": {"ifs": [("if0", "10.0.0.2/24", "a")]},
    "h2": {"ifs": [("if0", "10.0.0.3/24", "a")]},
}
CORES = (1, 2, 3)  # h1, h2, flooder
FLOOD_SECONDS = 12  # at least: the log is counted over the whole flood


class Node:
    def __init__(self, binary, config, core):
        self.proc = subprocess.Popen(["taskset", "-c", str(core), binary, "-config", str(config)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out, self.err = bytearray(), bytearray()
        self.cond = threading.Condition()
        for stream, buf in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._read, args=(stream, buf), daemon=True).start()

    def _read(self, stream, buf):
        while chunk := stream.read1(65536):
            with self.cond:
                buf.extend(chunk)
                self.cond.notify_all()

    def cmd(self, line):
        with self.cond:
            mark = len(self.out)
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        return mark

    def wait(self, texts, start, timeout):
        """The first of texts seen after start, or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t in texts:
                    if t in self.out[start:]:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def flood(endpoint, node_endpoint, rate, stop, sent):
    os.sched_setaffinity(0, {CORES[2]})
    import socket
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(endpoint)
    packets = [build_ip("10.0.0.2", "10.0.0.1",
                        build_segment("10.0.0.2", "10.0.0.1", 1024 + i, 9999, 7919 * i, 0, SYN))
               for i in range(64000)]
    i = 0
    start = time.monotonic()
    while not stop.is_set():
        due = int((time.monotonic() - start) * rate)
        while i < due:
            try:
                sock.sendto(packets[i % len(packets)], node_endpoint)
            except OSError:
                pass
            i += 1
        sent.value = i
        time.sleep(0.0005)


def measure(binary, rate, connects):
    with tempfile.TemporaryDirectory() as d:
        paths = build_net(d, TOPOLOGY)
        h1 = Node(binary, paths["h1"], CORES[0])
        h2 = Node(binary, paths["h2"], CORES[1])
        try:
            h1.wait([b"> "], 0, 5)
            h1.wait([b"Created listen socket"], h1.cmd("a 9999"), 5)
            stop, sent = multiprocessing.Event(), multiprocessing.Value("q", 0)
            flooder = None
            err_mark, began = len(h1.err), time.monotonic()
            if rate:
                flooder = multiprocessing.Process(
                    target=flood, args=(udp_endpoint(paths["peer"], "if0"),
                                        udp_endpoint(paths["h1"], "if0"), rate, stop, sent))
                flooder.start()
                time.sleep(2)  # the backlog fills
            waits, failed = [], 0
            for _ in range(connects):
                t0 = time.monotonic()
                got = h2.wait([b"Created new socket", b"error"], h2.cmd("c 10.0.0.1 9999"), 30)
                if got == b"Created new socket":
                    waits.append(time.monotonic() - t0)
                else:
                    failed += 1
            time.sleep(max(0.0, began + FLOOD_SECONDS - time.monotonic()))
            seconds = time.monotonic() - began
            lines = h1.err[err_mark:].count(b"\n")
            stop.set()
            if flooder:
                flooder.join()
            achieved = sent.value / seconds if rate else 0
            return waits, failed, achieved, lines / seconds
        finally:
            h1.stop()
            h2.stop()


def show(waits):
    if not waits:
        return "no connect succeeded"
    return f"median {1000 * statistics.median(waits):8.1f} ms, max {1000 * max(waits):8.1f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=str(REPO / "build" / "ipnode"))
    ap.add_argument("--rates", default="1500,5000,50000")
    ap.add_argument("--connects", type=int, default=5)
    args = ap.parse_args()
    ceiling, _, _, _ = measure(args.bin, 0, args.connects)
    print(f"{args.bin}\nno flood (ceiling): {show(ceiling)}")
    for rate in (int(r) for r in args.rates.split(",")):
        waits, failed, achieved, lines = measure(args.bin, rate, args.connects)
        print(f"{rate:6d} SYN/s (sent {achieved:8.0f}/s): {show(waits)}, "
              f"{failed}/{args.connects} failed, {lines:7.1f} log lines/s"
              f"   [ceiling {show(ceiling)}]")


if __name__ == "__main__":
    main()
