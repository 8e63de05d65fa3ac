"""Helpers for the tests of tools/ipnet: running it, generated networks."""

import os
import subprocess
import time
from pathlib import Path

from conftest import BIN, REPO, free_port_range, scaled

IPNET = REPO / "tools" / "ipnet"
# Topologies: the ring of nets/ring (r1..r4 in a square, h1 on r1 with 10.4.0.0/24, h2 on r3
# with 10.5.0.0/24), and a chain h1 - r1 - r2 - h2 (10.0, 10.1 and 10.2.0.0/24).
RING = """\
router r1 r2 r3 r4
host h1 h2
link r1 r2
link r2 r3
link r3 r4
link r4 r1
link h1 r1
link h2 r3
"""
CHAIN = "host h1 h2\nrouter r1 r2\nlink h1 r1\nlink r1 r2\nlink r2 h2\n"


def ipnet(*args, stdin=None, timeout=60, env=None):
    """Runs tools/ipnet as a user would; returns the CompletedProcess (text)."""
    return subprocess.run([str(IPNET), *map(str, args)], input=stdin,
                          capture_output=True, text=True, timeout=scaled(timeout), env=env)


def gen(tmp_path, topology, name="net", base_port=None, extra=()):
    """Writes the topology and generates its network in tmp_path/name (`extra`: more options
    of gen, such as --routing rip); returns the folder."""
    topo = tmp_path / f"{name}.topo"
    topo.write_text(topology)
    out = tmp_path / name
    interfaces = sum(len(line.split()) - 1 for line in topology.splitlines()
                     if line.split()[:1] == ["link"])
    result = ipnet("gen", topo, out, "--base-port", base_port or free_port_range(interfaces),
                   *extra)
    assert result.returncode == 0, result.stderr
    return out


def config_lines(folder, node):
    return (Path(folder) / f"{node}.lnx").read_text().splitlines()


def routes_of(folder, node):
    """{prefix: next hop} of a generated configuration."""
    return {w[1]: w[3] for w in map(str.split, config_lines(folder, node)) if w[:1] == ["route"]}


def up_script(folder, script, timeout=120, extra=()):
    """Runs `ipnet up --script` on the folder with the node under test."""
    path = Path(folder).parent / f"{Path(folder).name}.script"
    path.write_text(script)
    return ipnet("up", folder, "--script", path, "--node", BIN, *extra, timeout=timeout)


def processes_in(folder):
    """Pids of the processes whose working directory is the folder (the nodes ipnet starts)."""
    folder = str(Path(folder).resolve())
    pids = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "cwd") == folder:
                    pids.append(int(entry.name))
            except OSError:
                pass
    return pids


def eventually(predicate, timeout):
    """Polls the predicate until it holds or the (scaled) time is up; returns its last value."""
    deadline = time.monotonic() + scaled(timeout)
    while not predicate():
        if time.monotonic() > deadline:
            return predicate()
        time.sleep(0.05)
    return True
