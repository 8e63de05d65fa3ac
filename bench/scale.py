#!/usr/bin/python3
"""Scale benchmark: many light connections, and one large file.

(a) Opens N connections (default 10,000) from h1 to a listener on h2 over a direct link; each
sends a short line both ways (`s`, then `r` on the other end). Prints, for each node, its
threads before and after, the memory the connections added per connection, the CPU seconds it
used while all of them sat idle for a few seconds, and the time from typing `ls` to the last
row of the listing.
(b) The same from the Linux kernel: inside a private network namespace a client opens N
sockets to a node through tunlink, sends a few bytes on each, the node reads them and answers.
(c) Sends one large file (default 512 MiB) with sf/rf and prints the receiver's peak memory.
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


def snapshot(pids):
    return {n: (threads(p), proc_status(p, "VmRSS")) for n, p in pids.items()}


def report(title, pids, count, before, idle_seconds, ls_seconds):
    """Measures the idle CPU of every process now and prints the table."""
    after = snapshot(pids)
    cpu0 = {n: cpu_seconds(p) for n, p in pids.items()}
    time.sleep(idle_seconds)
    idle = {n: cpu_seconds(p) - cpu0[n] for n, p in pids.items()}
    print(f"\n{title}")
    print(f"{'process':<8} {'threads before':>14} {'threads after':>13} "
          f"{'KiB per connection':>18} {'idle CPU s':>10} {'ls s':>6}  (idle over {idle_seconds} s)")
    for n in pids:
        per_conn = (after[n][1] - before[n][1]) / count
        ls = f"{ls_seconds[n]:.2f}" if n in ls_seconds else "-"
        print(f"{n:<8} {before[n][0]:>14} {after[n][0]:>13} {per_conn:>18.1f} "
              f"{idle[n]:>10.2f} {ls:>6}", flush=True)


def node_to_node(conftest, scale, work, count, idle_seconds, timeout):
    from iphelpers import wait_ready
    configs = conftest.build_net(work, conftest.TWO_HOSTS)
    h1 = conftest.Node(configs["h1"], name="h1")
    h2 = conftest.Node(configs["h2"], name="h2")
    nodes = {"h1": h1, "h2": h2}
    try:
        wait_ready(h1, h2)
        lsid = scale.listen(h2, PORT)
        pids = {n: p.proc.pid for n, p in nodes.items()}
        before = snapshot(pids)
        start = time.monotonic()
        scale.open_many(h1, h2, "10.0.0.2", PORT, lsid, count, timeout)
        opened = time.monotonic() - start
        start = time.monotonic()
        pairs, ok = scale.lines_both_ways(h1, h2, count, timeout)
        exchanged = time.monotonic() - start
        ls = {"h1": scale.listing(h1, count, timeout)[0],
              "h2": scale.listing(h2, count + 1, timeout)[0]}
        report(f"{count} connections h1 -> h2 on a direct link: opened in {opened:.1f} s, "
               f"{len(pairs)} ESTABLISHED on both ends, a line each way in {exchanged:.1f} s"
               f"{'' if ok else ' (BYTES DIFFER)'}", pids, count, before, idle_seconds, ls)
        return ok and len(pairs) == count
    finally:
        for n in nodes.values():
            n.stop()


def kernel_to_node(conftest, scale, work, count, idle_seconds, timeout):
    import kernelnet
    import netns
    try:
        ns = netns.Netns()
    except netns.Unavailable as e:
        print(f"\nkernel -> node not measured: {e}")
        return True
    started, link, clients = [], None, None

    def start_node(config, **kwargs):
        started.append(conftest.Node(config, **kwargs))
        return started[-1]

    try:
        nodes, link, _ = kernelnet.start_kernel_net(ns, work, start_node, log_level=None)
        r1 = nodes["r1"]
        pids = {"r1": r1.proc.pid, "tunlink": link.proc.pid}
        lsid = scale.listen(r1, PORT)
        before = snapshot(pids)
        mark = r1.mark()
        start = time.monotonic()
        clients = scale.KernelClients(ns, "10.5.0.1", PORT, count, timeout)
        scale.wait_count(r1, mark, f"New connection on socket {lsid} => created new socket ",
                         count, timeout)
        opened = time.monotonic() - start
        start = time.monotonic()
        conns, ok = scale.kernel_bytes_both_ways(r1, clients, kernelnet.KERNEL, timeout)
        exchanged = time.monotonic() - start
        ls = {"r1": scale.listing(r1, count + 1, timeout)[0]}
        report(f"{count} connections kernel -> r1 through tunlink: opened in {opened:.1f} s, "
               f"{len(conns)} ESTABLISHED on r1, a few bytes each way in {exchanged:.1f} s"
               f"{'' if ok else ' (BYTES DIFFER)'}", pids, count, before, idle_seconds, ls)
        return ok and len(conns) == count
    finally:
        if clients:
            clients.close()
        for n in started:
            n.stop()
        if link:
            link.stop()
        ns.close()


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
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--idle-seconds", type=float, default=5)
    p.add_argument("--timeout", type=float, default=120, help="for each step, in seconds")
    p.add_argument("--part", choices=["all", "nodes", "kernel", "file"], default="all")
    p.add_argument("--file-mib", type=int, default=512, help="0 skips the file transfer")
    a = p.parse_args()
    os.environ["IPNODE_BIN"] = str(Path(a.build) / "ipnode")
    sys.path.insert(0, str(REPO / "tests" / "functional"))
    import conftest
    import scale_helpers

    ok = True
    with tempfile.TemporaryDirectory(prefix="ipnode-scale-") as tmp:
        for part, run in (("nodes", node_to_node), ("kernel", kernel_to_node)):
            if a.connections and a.part in ("all", part):
                work = Path(tmp) / part
                work.mkdir()
                ok = run(conftest, scale_helpers, work, a.connections, a.idle_seconds,
                         a.timeout) and ok
        if a.file_mib and a.part in ("all", "file"):
            work = Path(tmp) / "file"
            work.mkdir()
            ok = big_file(conftest, work, a.file_mib) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
