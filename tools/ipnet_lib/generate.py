"""`ipnet gen`: one configuration file per node, in the node's own format."""

from pathlib import Path

from . import routing, topology
from .plan import Plan

# First line of every file this tool writes; files that carry it may be replaced or removed.
MARK = "written by tools/ipnet gen"


def render(plan, routes, node):
    role = plan.topology.roles[node]
    ifaces = plan.by_node[node]
    lines = [f"# {node} ({role}), {MARK}: change the topology and generate again"]
    lines += [f"interface {i.name} {i.cidr} {i.endpoint}" for i in ifaces]
    for iface in ifaces:
        for peer in plan.by_link[iface.link]:
            if peer.node != node:
                lines.append(f"neighbor {peer.addr} at {peer.endpoint} via {iface.name}")
    lines += ["", "routing static"]
    lines += [f"route {prefix} via {via}" for prefix, via in routes[node]]
    return "\n".join(lines) + "\n"


def configurations(topology_path, base_port):
    """{node: file text}; raises TopologyError (nothing is written by this function)."""
    path = Path(topology_path)
    try:
        text = path.read_text()
    except OSError as err:
        raise topology.TopologyError([f"{path}: cannot read: {err.strerror}"])
    plan = Plan(topology.parse(path, text), base_port)
    routes = routing.compute(plan)
    return {node: render(plan, routes, node) for node in plan.topology.roles}


def is_generated(path):
    try:
        with open(path) as f:
            return MARK in f.readline()
    except OSError:
        return False


def write(out_dir, files):
    """Writes the files; removes generated files of nodes that no longer exist."""
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for stale in out.glob("*.lnx"):
        if stale.stem not in files and is_generated(stale):
            stale.unlink()
    for node, text in files.items():
        (out / f"{node}.lnx").write_text(text)
