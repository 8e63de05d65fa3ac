"""`ipnet gen`: one configuration file per node, in the node's own format."""

from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from . import birdconf, conditions, lnxread, placement, routing, textfile, topology
from .plan import Plan, subnet

# First line of every file this tool writes; files that carry it may be replaced or removed.
MARK = "written by tools/ipnet gen"
# A node on the Linux kernel gets NODE.linux, in the same format: tools/linuxnode reads it.
SUFFIXES = (".lnx", ".linux")


@dataclass(frozen=True)
class Rip:
    """`--routing rip`: the RIP speakers' settings; timers (update, timeout, garbage) or None
    for the node's own defaults."""
    timers: tuple = None


def rip_speakers(plan):
    """Routers, and hosts with more than one router beside them: those choose their way.
    Hosts on the Linux kernel keep static routes; a Linux router speaks RIP through BIRD."""
    topology = plan.topology
    return {node for node in topology.roles
            if topology.is_router(node)
            or (node not in topology.linux
                and sum(topology.is_router(n) for n in plan.neighbours(node)) > 1)}



def _rip_lines(plan, node, speakers, rip):
    lines = ["", "routing rip"]
    if rip.timers:
        lines.append("rip timers " + " ".join(map(str, rip.timers)))
    ifaces = plan.by_node[node]
    lines += [f"rip originate prefix {subnet(i.link)}" for i in ifaces]
    lines += [f"rip advertise-to {peer.addr}" for i in ifaces for peer in plan.by_link[i.link]
              if peer.node != node and peer.node in speakers]
    return lines


def render(plan, routes, node, rip=None, speakers=frozenset(), place=None, relays=None):
    role = plan.topology.role_text(node)
    ifaces = plan.by_node[node]
    bind = (lambda i: place.bind(plan, i)) if place else (lambda i: i.endpoint)
    reach = (lambda p: place.reach(plan, node, p)) if place else (lambda p: p.endpoint)
    lines = [f"# {node} ({role}), {MARK}: change the topology and generate again"]
    if place:
        lines.append(place.header(node))
    outside = plan.topology.outside
    lines += [f"{lnxread.OUTSIDE_LINE}{reach(peer)} {peer.node}"
              + (f": {outside[peer.node][0]}" if outside[peer.node][0] else "")
              for i in ifaces for peer in plan.by_link[i.link] if peer.node in outside]
    lines += [f"interface {i.name} {i.cidr} {bind(i)}" for i in ifaces]
    for iface in ifaces:
        for peer in plan.by_link[iface.link]:
            if peer.node != node:
                at = (relays or {}).get((node, peer.node, iface.link)) or reach(peer)
                lines.append(f"neighbor {peer.addr} at {at} via {iface.name}")
    if node in speakers:
        lines += _rip_lines(plan, node, speakers, rip)
    else:
        lines += ["", "routing static"]
        lines += [f"route {prefix} via {via}" for prefix, via in routes[node]]
    return "\n".join(lines) + "\n"


class Files(Mapping):
    """{node: file text}, each text made when it is asked for: the files of a large network
    are written one by one, never all held at once."""

    def __init__(self, names, make):
        self.names, self.make = names, make

    def __getitem__(self, node):
        if node not in self.names:
            raise KeyError(node)
        return self.make(node)

    def __contains__(self, node):
        return node in self.names

    def __iter__(self):
        return iter(self.names)

    def __len__(self):
        return len(self.names)


def configurations(topology_path, base_port, rip=None, place=None):
    """{node: file text}; see network()."""
    return network(topology_path, base_port, rip, place)[0]


def network(topology_path, base_port, rip=None, place=None, default_routes=False):
    """({node: file text} (a Files), [conditions.Channel]); raises TopologyError (nothing is written by
    this function). With `rip` (a Rip), the RIP speakers learn their routes and only the other
    hosts keep static ones; the links must be reachable through routers all the same. With
    `place` (a placement file or `each`), the nodes run on several machines (see placement).
    With `default_routes`, routers route toward the network's centre by default (see
    routing).
    A node reaches the members of an impaired link through the link's relay channels."""
    path = Path(topology_path)
    try:
        text = textfile.read(path)
    except textfile.TextFileError as err:
        raise topology.TopologyError([str(err)])
    plan = Plan(topology.parse(path, text), base_port)
    try:
        chans = conditions.channels(plan)
    except ValueError as err:
        raise topology.TopologyError([str(err)])
    if chans and place:
        raise topology.TopologyError([f"{path}: links with conditions run through a relay on "
                                      "this machine, which --place does not start yet"])
    where = placement.load(place, plan.topology) if place else None
    relays = conditions.relay_endpoints(chans)
    speakers = rip_speakers(plan) if rip else frozenset()
    routes = routing.compute(plan, default_routes)
    files = Files(dict.fromkeys(n for n in plan.topology.roles if n not in plan.topology.outside),
                  lambda node: render(plan, routes, node, rip, speakers, where, relays))
    files.plan = plan
    files.linux = plan.topology.linux
    files.ospf_ifaces = {node: _ospf_ifaces(plan, node) for node in plan.topology.ospf}
    if plan.topology.ospf and not rip:
        raise topology.TopologyError([f"{path}: OSPF routers run BIRD, which gen configures "
                                      f"with --routing rip only"])
    return files, chans


def _ospf_ifaces(plan, node):
    """The interfaces of an OSPF router that face another OSPF router."""
    ospf = plan.topology.ospf
    return sorted(i.name for i in plan.by_node[node]
                  if any(p.node in ospf and p.node != node for p in plan.by_link[i.link]))


def is_generated(path):
    try:
        with open(path, "rb") as f:
            return MARK.encode() in f.readline()
    except OSError:
        return False


def write(out_dir, files):
    """Writes the files; removes generated files of nodes that no longer exist."""
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    linux = getattr(files, "linux", ())

    def file_name(node):
        return f"{node}{SUFFIXES[1] if node in linux else SUFFIXES[0]}"

    for suffix in SUFFIXES:
        for stale in out.glob("*" + suffix):
            if (stale.stem not in files or stale.name != file_name(stale.stem)) \
                    and is_generated(stale):
                stale.unlink()
    daemons = set()
    for node, text in files.items():
        (out / file_name(node)).write_text(text)
        if node in linux:
            daemons.add(birdconf.write_beside(out / file_name(node), MARK,
                                              getattr(files, "ospf_ifaces", {}).get(node)))
    for stale in out.glob("*" + birdconf.SUFFIX):
        if stale not in daemons and is_generated(stale):
            stale.unlink()
