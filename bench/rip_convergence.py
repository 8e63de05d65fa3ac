#!/usr/bin/python3
"""How long the RIP ring takes to settle: after start, after a link goes down and up again,
and after a router dies.

Generates nets/ring-rip (four routers in a ring, h1 on r1, h2 on r3, h3 on r2) with the given
timers on the given ports, starts it with `tools/ipnet up` and types console lines into it:

- start: until every router lists a route to each of the seven links, and until h1's test
  packets reach h2;
- down: `r1 down if0` (r1's side of r1-r2) until h1's test packets reach h3 round the ring
  (TTL 27), and until h3's reach h1 (r2 hears nothing more from r1: its routes time out);
- up: `r1 up if0` until both take the short way again (TTL 29);
- death: r4 is killed until r1 routes the r3-r4 link through r2 (after the timeout).

Each figure is the time from the event to the first line that shows the new state, polled
every 0.1 s (test packets) or 0.25 s (route listings).
"""

import argparse
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
IPNET = REPO / "tools" / "ipnet"
LINKS = [f"10.{k}.0.0/24" for k in range(7)]
ROUTERS = ["r1", "r2", "r3", "r4"]


class Console:
    """`ipnet up` with its console on a pipe; every output line kept with its arrival time."""

    def __init__(self, folder, node):
        self.proc = subprocess.Popen([str(IPNET), "up", str(folder), "--node", node],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines, self.cond = [], threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.cond.notify_all()

    def type(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def until(self, done, poll, every, timeout=300):
        """Types the poll lines every `every` seconds until done(line), fed each new line in
        turn, says True; returns the arrival time of that line."""
        seen = len(self.lines)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in poll:
                self.type(line)
            end = time.monotonic() + every
            with self.cond:
                while time.monotonic() < end:
                    for at, text in self.lines[seen:]:
                        seen += 1
                        if done(text):
                            return at
                    self.cond.wait(max(end - time.monotonic(), 0))
        raise SystemExit(f"not settled within {timeout} s; last lines:\n"
                         + "\n".join(text for _, text in self.lines[-20:]))

    def close(self):
        self.type("quit")
        self.proc.wait(timeout=30)


def tables_complete():
    """A predicate: every router has listed a route of cost below 16 to every link."""
    seen = set()

    def done(line):
        m = re.match(r"(r\d)\| [LR]\s+(\S+)\s+\S+\s+(\d+)$", line)
        if m and int(m.group(3)) < 16:
            seen.add((m.group(1), m.group(2)))
        return all((r, link) in seen for r in ROUTERS for link in LINKS)
    return done


def received(node, ttl, data):
    text = f"{node}| Received test packet: "
    return lambda line: line.startswith(text) and f"TTL:  {ttl}, Data:  {data}" in line


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--timers", default="5,30,20", help="update,timeout,garbage (default 5,30,20)")
    p.add_argument("--base-port", type=int, default=23400)
    p.add_argument("--node", default=str(REPO / "build" / "ipnode"))
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp) / "ring"
        subprocess.run([str(IPNET), "gen", str(REPO / "nets" / "ring-rip" / "ring-rip.topo"),
                        str(folder),
                        "--routing", "rip", "--rip-timers", a.timers,
                        "--base-port", str(a.base_port)], check=True, stdout=subprocess.DEVNULL)
        net = Console(folder, a.node)
        figures = []
        started = net.until(lambda line: " nodes up in " in line, [], 0.1)
        done = net.until(tables_complete(), ["all lr"], 0.25)
        both = net.until(received("h2", 28, "start"), ["h1 send 10.5.0.1 start"], 0.1)
        figures.append(("start: every table complete", done - started))
        figures.append(("start: h1 -> h2 delivered", both - started))
        for event, ttl in (("down", 27), ("up", 29)):
            net.type(f"r1 {event} if0")
            t0 = time.monotonic()
            t1 = net.until(received("h3", ttl, event), [f"h1 send 10.6.0.1 {event}"], 0.1)
            figures.append((f"{event}: h1 -> h3 with TTL {ttl}", t1 - t0))
            t1 = net.until(received("h1", ttl, event + "-back"),
                           [f"h3 send 10.4.0.1 {event}-back"], 0.1)
            figures.append((f"{event}: h3 -> h1 with TTL {ttl}", t1 - t0))
        net.type("kill r4")
        t0 = time.monotonic()
        row = re.compile(r"r1\| R\s+10\.2\.0\.0/24\s+10\.0\.0\.2\s+3$")
        t1 = net.until(row.match, ["r1 lr"], 0.25)
        figures.append(("r4 killed: r1 routes 10.2.0.0/24 via r2", t1 - t0))
        net.close()
    print(f"RIP ring, timers {a.timers} (update, timeout, garbage seconds)")
    for what, seconds in figures:
        print(f"  {what:<45} {seconds:6.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
