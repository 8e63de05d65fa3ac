#!/usr/bin/python3
"""Scale benchmark: many idle connections, and one large file.

(a) Opens N connections (default 2,000) from h1 to a listener on h2 over a direct link and
prints, for each node, its threads before and after, the memory the connections added per
connection, and the CPU seconds it used while all of them sat idle for a few seconds.
(b) Sends one large file (default 512 MiB) with sf/rf and prints the receiver's peak memory.
"""

import argparse
import filecmp
import os
import re
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
PORT = 9000


def proc_status(pid, key):
    """A field of /proc/<pid>/status in KiB (or as a number)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def established(node):
    mark = node.cmd("ls")
    node.out.wait_for(lambda d: d[mark:].rstrip().endswith(b"ESTABLISHED") or
                      d[mark:].count(b"\n") > 1 and b"LISTEN" in d[mark:], 10)
    time.sleep(0.2)  # let the listing finish printing
    return node.stdout(mark).count("ESTABLISHED")


def wait_established(node, count, timeout):
    deadline = time.monotonic() + timeout
    seen = 0
    while time.monotonic() < deadline:
        seen = established(node)
        if seen >= count:
            return seen
        time.sleep(0.5)
    return seen


def connections(conftest, work, count, idle_seconds):
    configs = conftest.build_net(work, conftest.TWO_HOSTS)
    h1 = conftest.Node(configs["h1"], name="h1")
    h2 = conftest.Node(configs["h2"], name="h2")
    nodes = {"h1": h1, "h2": h2}
    try:
        h2.expect("Created listen socket", start=h2.cmd(f"a {PORT}"))
        before = {n: (threads(p.proc.pid), proc_status(p.proc.pid, "VmRSS"))
                  for n, p in nodes.items()}
        start = time.monotonic()
        h1.proc.stdin.write(("".join(f"c 10.0.0.2 {PORT}\n" for _ in range(count))).encode())
        h1.proc.stdin.flush()
        if not h1.out.wait_for(lambda d: d.count(b"Created new socket") >= count, 600):
            raise SystemExit("not all connections were made")
        opened = time.monotonic() - start
        seen = wait_established(h2, count, 60)
        after = {n: (threads(p.proc.pid), proc_status(p.proc.pid, "VmRSS"))
                 for n, p in nodes.items()}
        cpu0 = {n: cpu_seconds(p.proc.pid) for n, p in nodes.items()}
        time.sleep(idle_seconds)
        idle = {n: cpu_seconds(p.proc.pid) - cpu0[n] for n, p in nodes.items()}
        print(f"\n{count} connections opened in {opened:.1f} s; {seen} ESTABLISHED on h2")
        print(f"{'node':<5} {'threads before':>15} {'threads after':>14} "
              f"{'KiB per connection':>19} {'idle CPU s':>11}  (over {idle_seconds} s)")
        for n in nodes:
            per_conn = (after[n][1] - before[n][1]) / count
            print(f"{n:<5} {before[n][0]:>15} {after[n][0]:>14} {per_conn:>19.1f} "
                  f"{idle[n]:>11.2f}")
    finally:
        for n in nodes.values():
            n.stop()


def big_file(conftest, work, size_mib):
    configs = conftest.build_net(work, conftest.TWO_HOSTS)
    h1 = conftest.Node(configs["h1"], name="h1")
    h2 = conftest.Node(configs["h2"], name="h2")
    try:
        payload = work / "payload.bin"
        with open(payload, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(size_mib):
                f.write(block)
        received = work / "received.bin"
        mark = h2.cmd(f"rf {received} {PORT}")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if re.search(r" %d +0\.0\.0\.0 +0 +LISTEN" % PORT, h2.stdout(h2.cmd("ls"))):
                break
            time.sleep(0.1)
        start = time.monotonic()
        h1.cmd(f"sf {payload} 10.0.0.2 {PORT}")
        if not h2.out.wait_for(lambda d: b"recvfile done:" in d[mark:], 1200):
            raise SystemExit("the transfer did not finish")
        seconds = time.monotonic() - start
        peak = proc_status(h2.proc.pid, "VmHWM")
        ok = filecmp.cmp(payload, received, shallow=False)
        print(f"\nrf of {size_mib} MiB: {size_mib * (1 << 20) / seconds / 1e6:.1f} MB/s, "
              f"receiver peak memory {peak / 1024:.1f} MiB, file {'identical' if ok else 'DIFFERS'}")
        return ok
    finally:
        h1.stop()
        h2.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(REPO / "build"))
    p.add_argument("--connections", type=int, default=2000)
    p.add_argument("--idle-seconds", type=float, default=5)
    p.add_argument("--file-mib", type=int, default=512, help="0 skips the file transfer")
    a = p.parse_args()
    os.environ["IPNODE_BIN"] = str(Path(a.build) / "ipnode")
    sys.path.insert(0, str(REPO / "tests" / "functional"))
    import conftest

    with tempfile.TemporaryDirectory(prefix="ipnode-scale-") as tmp:
        if a.connections:
            work = Path(tmp) / "conns"
            work.mkdir()
            connections(conftest, work, a.connections, a.idle_seconds)
        if a.file_mib:
            work = Path(tmp) / "file"
            work.mkdir()
            if not big_file(conftest, work, a.file_mib):
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
