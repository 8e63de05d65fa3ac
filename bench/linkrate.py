#!/usr/bin/python3
"""Accuracy of the link relay's conditions: rate, delay and loss.

Runs build/linkimpair as `ipnet up` runs it (--channels, one channel from a sender socket to
a receiver socket of this process; --pair: the two-endpoint relay instead) and measures:

- rate: a burst of 1400-byte datagrams (the size of the node's full TCP packets) offered at
  once into a queue that holds them all; the receiver's rate from the first arrival to the
  last, against the configured rate; with the ceiling of the same relay and receiver without
  a rate in the same run;
- delay: probes 1400 bytes long, one every 30 ms on an idle line; their one-way time against
  the delay plus one serialization;
- loss: datagrams through a loss rate with a fixed seed; the count lost against the 99.9%
  binomial interval of the sample, and the count the receiver missed beyond the relay's
  decisions (should be 0).
"""

import argparse
import math
import os
import re
import signal
import socket
import statistics
import subprocess
import struct
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SIZE = 1400
SO_TIMESTAMPNS = 35  # arrival times on the realtime clock, as time.time() reads it


def free_ports(n):
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


class Receiver:
    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", port))
        self.times = []
        self.payloads = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        # The kernel's time of arrival, so that a receiver slow to read does not count.
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        buf = bytearray(65536)
        view = memoryview(buf)
        recv = self.sock.recvmsg_into
        times, payloads = self.times, self.payloads
        while True:
            try:
                n, anc, _, _ = recv([buf], 64)
            except OSError:
                return
            if n == 0 and not anc:
                return
            sec, nsec = struct.unpack("qq", anc[0][2][:16]) if anc else (0, 0)
            times.append(sec + nsec * 1e-9 if anc else time.time())
            payloads.append(bytes(view[:min(n, 8)]))

    def wait(self, n, quiet=1.0):
        """Until n datagrams came or none came for `quiet` seconds."""
        last = -1
        while len(self.times) < n:
            count = len(self.times)
            if count == last:
                return
            last = count
            time.sleep(quiet)

    def close(self):
        try:  # wakes the thread; an unconnected socket also reports ENOTCONN
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(2)


PAIR_OPTIONS = {"rate": "--rate", "delay": "--delay-ms", "loss": "--loss", "queue": "--queue"}


class Relay:
    pair = False  # --pair: the two-endpoint relay

    def __init__(self, build, **conditions):
        """conditions: rate='10mbit', delay=20 (ms), loss=0.01, queue=N."""
        a_listen, a_peer, b_listen, b_peer = free_ports(4)
        self.a_listen = ("127.0.0.1", a_listen)
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        self.sender.bind(("127.0.0.1", a_peer))
        self.receiver = Receiver(b_peer)
        binary = str(Path(build) / "linkimpair")
        if self.pair:
            args = [binary, "--a-listen", f"127.0.0.1:{a_listen}", "--a-peer",
                    f"127.0.0.1:{a_peer}", "--b-listen", f"127.0.0.1:{b_listen}", "--b-peer",
                    f"127.0.0.1:{b_peer}", "--direction", "a-to-b", "--seed", "20261216"]
            for key, value in conditions.items():
                args += [PAIR_OPTIONS[key], str(value)]
        else:
            words = {"rate": "rate={}", "delay": "delay={}ms", "loss": "loss={}%",
                     "queue": "queue={}"}
            text = " ".join(words[k].format(v * 100 if k == "loss" else v)
                            for k, v in conditions.items())
            self.file = tempfile.NamedTemporaryFile("w", suffix=".channels")
            # The sender's endpoint written beside its name: the relay takes only its datagrams.
            self.file.write(f"channel a@127.0.0.1:{a_peer} b 127.0.0.1:{a_listen} "
                            f"127.0.0.1:{b_peer} {text}\n")
            self.file.flush()
            args = [binary, "--channels", self.file.name, "--seed", "20261216"]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.proc.stderr.readline()  # "relaying ...": bound and running

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        err = self.proc.communicate(timeout=10)[1]
        self.receiver.close()
        self.sender.close()
        m = re.search(r"total a->b \S* ?(received=.*)", err)
        return {k: int(v) for k, v in (w.split("=") for w in m.group(1).split())}


def burst_rate(build, rate_bps, seconds):
    """(measured bits per second, datagrams that arrived, relay counters)."""
    n = max(200, int(rate_bps * seconds / (SIZE * 8))) if rate_bps else 50000
    conditions = {"rate": f"{rate_bps // 1000}kbit"} if rate_bps else {}
    relay = Relay(build, **conditions, queue=n + 10)
    payload = bytes(SIZE)
    for _ in range(n):
        relay.sender.sendto(payload, relay.a_listen)
    relay.receiver.wait(n)
    times = relay.receiver.times
    counters = relay.stop()
    got = len(times)
    if got < 2:
        return 0.0, got, counters
    return (got - 1) * SIZE * 8 / (times[-1] - times[0]), got, counters


def probe_delay(build, rate, delay_ms, probes=60, spacing=0.03):
    relay = Relay(build, rate=rate, delay=delay_ms)
    sent = []
    for i in range(probes):
        sent.append(time.time())
        relay.sender.sendto(b"%08d" % i + bytes(SIZE - 8), relay.a_listen)
        time.sleep(spacing)
    relay.receiver.wait(probes)
    got = {int(p[:8]): t for p, t in zip(relay.receiver.payloads, relay.receiver.times)}
    relay.stop()
    return [got[i] - sent[i] for i in range(probes) if i in got]


def loss_sample(build, loss, n):
    relay = Relay(build, loss=loss)
    for i in range(n):
        relay.sender.sendto(b"%08d" % i, relay.a_listen)
        if i % 200 == 199:
            time.sleep(0.002)  # keep within the socket buffers: only the relay may lose
    relay.receiver.wait(n)
    arrived = len(relay.receiver.times)
    counters = relay.stop()
    return counters, arrived


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=str(REPO / "build"))
    p.add_argument("--seconds", type=float, default=1.0, help="line time of each burst")
    p.add_argument("--pair", action="store_true", help="the two-endpoint relay (--a-listen ...)")
    a = p.parse_args()
    Relay.pair = a.pair
    print(f"linkimpair {'two-endpoint relay' if a.pair else '--channels, as ipnet up runs it'}")

    ceiling, got, _ = burst_rate(a.build, 0, 0)
    print(f"ceiling: relay and receiver without a rate: {ceiling / 1e6:8.1f} Mbit/s "
          f"({got} of 50000 datagrams of {SIZE} bytes arrived)")
    print(f"{'rate':>10} {'measured':>12} {'error':>8} {'arrived':>9} {'queue peak':>11}")
    best = None
    for rate in (10_000_000, 100_000_000, 150_000_000, 200_000_000, 300_000_000, 1_000_000_000):
        measured, got, c = burst_rate(a.build, rate, a.seconds)
        error = measured / rate - 1
        if abs(error) <= 0.05:
            best = rate
        print(f"{rate / 1e6:7g} Mb {measured / 1e6:9.2f} Mb {error * 100:+7.2f}% {got:9d} "
              f"{c['queue_peak']:11d}")
    print(f"highest rate within 5%: {best / 1e6:g} Mbit/s" if best else "no rate within 5%")

    for rate, rate_bps, delay in (("10mbit", 10e6, 20), ("100mbit", 100e6, 20)):
        d = probe_delay(a.build, rate, delay)
        expected = delay / 1000 + SIZE * 8 / rate_bps
        med = statistics.median(d)
        print(f"delay {rate} {delay} ms: expected {expected * 1000:.3f} ms, median "
              f"{med * 1000:.3f} ms ({(med / expected - 1) * 100:+.2f}%), min "
              f"{min(d) * 1000:.3f}, max {max(d) * 1000:.3f} over {len(d)} probes")

    n, loss = 20000, 0.01
    c, arrived = loss_sample(a.build, loss, n)
    mean, sd = c["received"] * loss, math.sqrt(c["received"] * loss * (1 - loss))
    lo, hi = mean - 3.29 * sd, mean + 3.29 * sd
    inside = lo <= c["dropped"] <= hi
    print(f"loss 1% of {c['received']} received: {c['dropped']} dropped, 99.9% binomial interval "
          f"{lo:.0f}..{hi:.0f} ({'inside' if inside else 'OUTSIDE'}); receiver missed "
          f"{c['received'] - c['dropped'] - arrived} beyond those ({n - c['received']} never "
          "reached the relay)")


if __name__ == "__main__":
    main()
