#!/usr/bin/python3
"""Network scale benchmark: one generated network of a given shape, from topology to idle.

For the topology lines given (for example 'tree t 4 4 hosts 3'), prints the nodes and links,
the seconds of `ipnet gen`, `ipnet check` and `ipnet up` (until every node is up), the
proportional memory (PSS) and threads per node, the open files and threads of the console
(against the process's open-file limit, and the machine's threads against kernel.pid_max:
every thread takes a process id), the CPU seconds the whole network uses while
idle over a few seconds (right after the start, and once it has settled, with how often its
threads wake up), and a test packet sent across the network's diameter (two nodes the
farthest apart in hops) with the TTL it arrives with beside the TTL its path predicts. With
--routing rip, also the seconds from `up` until every router has a route to every link, and
whether that still holds a few update intervals later (no route flapped away).
"""

import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile
import threading
import time
from collections import defaultdict, deque
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
IPNET = REPO / "tools" / "ipnet"
sys.path.insert(0, str(REPO / "tools"))
from ipnet_lib import plan as ipplan, topology as iptopology  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("shape", nargs="+", help="topology lines, each one argument, e.g. "
                   "'tree t 4 4 hosts 3'")
    p.add_argument("--routing", choices=("static", "rip"), default="static")
    p.add_argument("--rip-timers", help="U,T,G for --routing rip (default: the node's own)")
    p.add_argument("--base-port", type=int, default=20000)
    p.add_argument("--default-routes", action="store_true",
                   help="static routers route toward the centre by default (ipnet gen option)")
    p.add_argument("--idle", type=float, default=5.0, help="seconds of idle CPU measurement")
    p.add_argument("--settle", type=float, default=10.0,
                   help="seconds after the start before idle CPU is measured (the idle CPU of "
                        "the first seconds is printed too)")
    p.add_argument("--skip-check", action="store_true", help="do not run ipnet check")
    p.add_argument("--timeout", type=float, default=900, help="longest wait for any step")
    p.add_argument("--node", default=str(REPO / "build" / "ipnode"))
    return p.parse_args()


def timed(*cmd, timeout):
    start = time.monotonic()
    result = subprocess.run([str(c) for c in cmd], capture_output=True, text=True,
                            timeout=timeout)
    return time.monotonic() - start, result


def farthest_pair(topo):
    """Two nodes the farthest apart in links crossed through routers (two sweeps of a
    breadth-first search), and the hops between them."""
    adjacent = defaultdict(set)
    for link in topo.links:
        for node in link.members:
            adjacent[node].update(m for m in link.members if m != node)

    def sweep(start):
        dist = {start: 0}
        todo = deque([start])
        while todo:
            node = todo.popleft()
            if node != start and not topo.is_router(node):
                continue  # hosts carry no traffic
            for other in adjacent[node]:
                if other not in dist:
                    dist[other] = dist[node] + 1
                    todo.append(other)
        far = max(dist, key=lambda n: (dist[n], not topo.is_router(n)))
        return far, dist[far]

    first = next((n for n in topo.roles if not topo.is_router(n)), next(iter(topo.roles)))
    a, _ = sweep(first)
    b, hops = sweep(a)
    return a, b, hops


class Console:
    """`ipnet up` driven through its standard input; its output collected by a thread."""

    def __init__(self, folder, node):
        self.proc = subprocess.Popen([str(IPNET), "up", str(folder), "--node", node],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def type(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_for(self, pattern, timeout, start=0):
        """(index, line) of the first line from `start` on that matches, or (None, None)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if self.lines[i] is None:
                        return None, None
                    if regex.search(self.lines[i]):
                        return i, self.lines[i]
                start = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, None
                self.cond.wait(left)

    def quit(self, timeout):
        try:
            self.type("quit")
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait()


def proc_field(pid, path, key):
    with open(f"/proc/{pid}/{path}") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def system_threads():
    """Threads of every process on the machine: each one takes a process id."""
    total = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                total += proc_field(entry, "status", "Threads")
            except OSError:
                pass
    return total


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def wakeups(pids):
    """Voluntary context switches of every thread of the processes: how often they slept and
    were woken."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                total += proc_field(pid, f"task/{task}/status", "voluntary_ctxt_switches")
            except OSError:
                pass
    return total


def node_pids(console, count, timeout):
    mark = len(console.lines)
    console.type("nodes")
    pids = {}
    deadline = time.monotonic() + timeout
    while len(pids) < count and time.monotonic() < deadline:
        i, line = console.wait_for(r"^ipnet: \S+\s+pid \d+", deadline - time.monotonic(), mark)
        if i is None:
            break
        mark = i + 1
        words = line.split()
        pids[words[1]] = int(words[3])
    return pids


def rip_converged(console, routers, links, timeout):
    """Seconds until every router lists a route to every link, or None. Each round asks only
    the routers still short of some route (`lr`), and counts their rows once their output
    has gone quiet for a second."""
    start = time.monotonic()
    short = list(routers)
    while short and time.monotonic() - start < timeout:
        mark = len(console.lines)
        for router in short:
            console.type(f"{router} lr")
        seen, quiet_since = -1, time.monotonic()
        while time.monotonic() - quiet_since < 1.0:
            time.sleep(0.2)
            if len(console.lines) != seen:
                seen, quiet_since = len(console.lines), time.monotonic()
        counts = defaultdict(int)
        with console.cond:
            for line in console.lines[mark:]:
                if line and "/24" in line and "| " in line:
                    counts[line.split("|", 1)[0]] += 1
        short = [r for r in short if counts[r] < links]
    return time.monotonic() - start if not short else None


def main():
    args = parse_args()
    text = "\n".join(args.shape) + "\n"
    topo = iptopology.parse("shape.topo", text)
    net = ipplan.Plan(topo, args.base_port)
    routers = [n for n in topo.roles if topo.is_router(n)]
    print(f"shape: {' | '.join(args.shape)}  routing {args.routing}  (load average "
          f"{os.getloadavg()[0]:.1f}: the machine's other work shares its cores)")
    print(f"nodes {len(topo.roles)} ({len(routers)} routers, {len(topo.roles) - len(routers)} "
          f"hosts), links {len(topo.links)}, interfaces {sum(map(len, net.by_link))}", flush=True)
    with tempfile.TemporaryDirectory(prefix="ipnode-netscale-") as tmp:
        tmp = Path(tmp)
        (tmp / "shape.topo").write_text(text)
        folder = tmp / "net"
        gen = ["gen", tmp / "shape.topo", folder, "--base-port", args.base_port,
               "--routing", args.routing]
        if args.rip_timers:
            gen += ["--rip-timers", args.rip_timers]
        if args.default_routes:
            gen += ["--default-routes"]
        seconds, result = timed(IPNET, *gen, timeout=args.timeout)
        if result.returncode:
            print(result.stderr)
            return 1
        print(f"gen    {seconds:7.2f} s", flush=True)
        if not args.skip_check:
            seconds, result = timed(IPNET, "check", folder, timeout=args.timeout)
            print(f"check  {seconds:7.2f} s  {result.stdout.splitlines()[-1][:110]}", flush=True)
        start = time.monotonic()
        console = Console(folder, args.node)
        try:
            _, line = console.wait_for(r"^ipnet: (\d+ nodes up|.*not ready|.*while starting)",
                                       args.timeout)
            up = time.monotonic() - start
            if line is None or "nodes up" not in line:
                print(f"up: did not come up: {line}")
                return 1
            print(f"up     {up:7.2f} s", flush=True)
            if args.routing == "rip":
                settle = rip_converged(console, routers, len(topo.links), args.timeout)
                print("rip    " + (f"{time.monotonic() - start:7.2f} s from start of up "
                                   f"until every router has all {len(topo.links)} prefixes"
                                   if settle is not None else "did not converge"), flush=True)
            pids = node_pids(console, len(topo.roles), 60)
            pss = [proc_field(p, "smaps_rollup", "Pss") for p in pids.values()]
            threads = [proc_field(p, "status", "Threads") for p in pids.values()]
            print(f"memory {sum(pss) / len(pss) / 1024:7.2f} MiB PSS per node (total "
                  f"{sum(pss) / 1024:.0f} MiB), threads {sum(threads) / len(threads):.2f} per "
                  f"node ({sum(threads)} in all)", flush=True)
            print(f"console {len(os.listdir(f'/proc/{console.proc.pid}/fd'))} open files "
                  f"(limit {resource.getrlimit(resource.RLIMIT_NOFILE)[0]}), "
                  f"{proc_field(console.proc.pid, 'status', 'Threads')} threads; "
                  f"{system_threads()} threads on the machine (pid_max "
                  f"{Path('/proc/sys/kernel/pid_max').read_text().strip()})", flush=True)
            for settled in (False, True):
                if settled:
                    time.sleep(max(0.0, args.settle - (time.monotonic() - start)))
                # Reading thousands of /proc files takes seconds on a busy machine: the
                # window runs from the middle of the first reading to the middle of the last.
                tw = time.monotonic()
                woken, t0 = wakeups(pids.values()), time.monotonic()
                before, t1 = cpu_seconds(pids.values()), time.monotonic()
                time.sleep(args.idle)
                t2 = time.monotonic()
                idle, t3 = cpu_seconds(pids.values()) - before, time.monotonic()
                woken = wakeups(pids.values()) - woken
                t4 = time.monotonic()
                cpu_window = (t2 + t3) / 2 - (t0 + t1) / 2
                wake_window = (t3 + t4) / 2 - (tw + t0) / 2
                print(f"idle   {idle:7.2f} CPU s of all nodes over {cpu_window:.1f} s, "
                      f"{t1 - start:.0f} s after the start; {woken / wake_window / len(pids):.2f}"
                      f" wake-ups a second per node", flush=True)
            a, b, hops = farthest_pair(topo)
            dst = net.by_node[b][0].addr
            mark = len(console.lines)
            sent = time.monotonic()
            console.type(f"{a} send {dst} across")
            _, line = console.wait_for(rf"^{re.escape(b)}\| Received test packet.*across", 30,
                                       mark)
            if line is None:
                print(f"packet {a} -> {b} ({dst}, {hops} hops): did not arrive within 30 s")
            else:
                ttl = int(re.search(r"TTL:\s+(\d+)", line).group(1))
                print(f"packet {a} -> {b} ({dst}): {hops} hops, TTL {ttl} (path predicts "
                      f"{32 - hops}), {1000 * (time.monotonic() - sent):.0f} ms", flush=True)
            if args.routing == "rip":
                # Every router again, some update intervals later: no route went away.
                settle = rip_converged(console, routers, len(topo.links), 5)
                print("rip    " + ("still every prefix on every router" if settle is not None
                                   else "a route went missing after convergence"))
        finally:
            stop = time.monotonic()
            console.quit(args.timeout)
            print(f"quit   {time.monotonic() - stop:7.2f} s  (load average "
                  f"{os.getloadavg()[0]:.1f})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
