"""The ring of nets/ring-rip, generated with short RIP timers and run by `ipnet up --script`:
the routers find the paths between the hosts, go round a link taken down, come back when it is
up again, route around a router that was killed, and loop no packet once settled.

    h1 --- r1 ---- r2 --- h3     r1-r2 10.0.0.0/24, r2-r3 10.1, r3-r4 10.2, r4-r1 10.3,
           |       |             h1 10.4.0.1 on r1, h2 10.5.0.1 on r3, h3 10.6.0.1 on r2
           r4 ---- r3 --- h2
"""

import itertools
import re
import subprocess
import sys
from datetime import datetime

from conftest import BIN, REPO, scaled
from ipnet_helpers import IPNET, gen, processes_in

sys.path.insert(0, str(REPO / "tools"))
from ipnet_lib import lnxread, ripsim  # noqa: E402
from ipnet_lib.forwarding import Network  # noqa: E402

TOPOLOGY = (REPO / "nets" / "ring-rip" / "ring-rip.topo").read_text()
# Update, timeout, garbage: a dead router's routes are gone within seconds.
TIMERS = "1,6,4"
# Long enough for a full timeout and a few updates even on a busy machine.
SETTLE = 40
HOST = {"h1": "10.4.0.1", "h2": "10.5.0.1", "h3": "10.6.0.1"}
# Links on the shortest way between two hosts; each receiver takes one off the TTL of 32.
LINKS = {frozenset({"h1", "h2"}): 4, frozenset({"h1", "h3"}): 3, frozenset({"h2", "h3"}): 3}


def arrives(sender, receiver, dst, ttl, data):
    """An expect that keeps the sender sending test packets until one arrives with that TTL."""
    src = HOST[sender]
    return (f"expect {receiver} Src: {src}, Dst: {dst}, TTL:  {ttl}, Data:  {data} "
            f"--timeout {scaled(SETTLE):g} --every 0.5 {sender} send {dst} {data}\n")


def route(node, prefix, hop, cost):
    """An expect that lists the node's routes until it shows this learned route."""
    row = f"R {prefix:>12} {hop:>10} {cost:4d}"
    return f"expect {node} {row} --timeout {scaled(SETTLE):g} --every 1 {node} lr\n"


def every_pair(data):
    return "".join(arrives(a, b, HOST[b], 32 - LINKS[frozenset({a, b})], f"{data}-{a}-{b}")
                   for a, b in itertools.permutations(sorted(HOST), 2))


SCRIPT = (
    # Every host reaches every other over the shortest way.
    every_pair("start")
    # r1's side of the r1-r2 link goes down: h1 and h3 reach each other round the ring, two
    # links longer (h3's way back waits for r2's routes through r1 to time out).
    + "r1 down if0\n"
    + arrives("h1", "h3", HOST["h3"], 27, "round") + arrives("h3", "h1", HOST["h1"], 27, "round")
    # Up again: the short way is back.
    + "r1 up if0\n"
    + arrives("h1", "h3", HOST["h3"], 29, "short") + arrives("h3", "h1", HOST["h1"], 29, "short")
    # r4 dies: once its routes time out, r1 reaches the r3-r4 link through r2, r3 the r4-r1
    # link through r2.
    + "kill r4\n" + route("r1", "10.2.0.0/24", "10.0.0.2", 3)
    + route("r3", "10.3.0.0/24", "10.1.0.1", 3)
    + arrives("h1", "r3", "10.2.0.1", 29, "around-r4")
    # Settled: from here on no packet may run out of TTL.
    # The routes they settled on: a node lists them before it reads the end of its input.
    + "nodes\n" + every_pair("settled") + "all lr\n"
)


def learned_costs(output, routers):
    """{router: {prefix: cost}} of the R rows each router printed after the last `all lr`."""
    tail = output[output.rindex("ipnet> all lr"):]
    costs = {r: {} for r in routers}
    for node, prefix, cost in re.findall(r"^(r\d)\| R\s+(\S+)\s+\S+\s+(\d+)$", tail, re.M):
        costs[node][prefix] = int(cost)
    return costs


def converged_costs(folder, gone):
    """What `ipnet check` works out RIP converges to, for the nodes left once `gone` died."""
    confs, problems = lnxread.read_dir(folder)
    assert not problems
    del confs[gone]
    adverts, _ = ripsim.adverts(confs, Network(confs).owner)
    return {node: {str(net): route.metric for net, route in table.items()}
            for node, table in ripsim.converge(confs, adverts).items()}


def log_times(path, text):
    """The times of the log lines of a node that hold `text`."""
    found = []
    for line in path.read_text(errors="replace").splitlines():
        stamp = re.match(r"time=(\S+)", line)
        if stamp and text in line:
            found.append(datetime.fromisoformat(stamp.group(1)).timestamp())
    return found


def test_ring_finds_its_way_round_a_link_down_and_a_dead_router(tmp_path):
    folder = gen(tmp_path, TOPOLOGY, name="ring", extra=("--routing", "rip", "--rip-timers", TIMERS))
    (tmp_path / "ring.script").write_text(SCRIPT)
    run = subprocess.Popen([IPNET, "up", folder, "--script", tmp_path / "ring.script",
                            "--node", BIN, "--log-level", "info"],
                           stdout=subprocess.PIPE, text=True)
    settled, output = None, []
    try:
        for line in run.stdout:
            output.append(line)
            if line.startswith("ipnet> nodes") and settled is None:
                settled = datetime.now().timestamp()
        run.wait(timeout=scaled(30))
    finally:
        run.kill()
    text = "".join(output)
    expects = SCRIPT.count("expect ")
    assert run.returncode == 0, text
    assert f"ipnet: script passed: {expects} expect(s) met, no node died" in text
    assert re.search(r"^ipnet: r4 \(pid \d+\) was killed by signal 9 \(SIGKILL\)$", text, re.M)
    assert processes_in(folder) == []
    # The tables the routers settled on have the metrics that ipnet check predicts.
    assert learned_costs(text, ("r1", "r2", "r3")) == converged_costs(folder, "r4")
    drops = {node: [t for t in log_times(folder / f"{node}.log", "Dropping packet with 0 TTL")
                    if t > settled]
             for node in ("h1", "h2", "h3", "r1", "r2", "r3")}
    assert all(not times for times in drops.values()), drops
