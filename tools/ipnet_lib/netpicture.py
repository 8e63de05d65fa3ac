"""What a drawing of a network shows: its nodes (hosts and routers), its links with their
subnets and the interfaces at their ends, and, for a running network, which interfaces are down
and which routes each router uses. Everything is sorted, so the same network always gives the
same picture."""

import ipaddress
import re
from collections import defaultdict
from dataclasses import dataclass, field

from . import conditions
from .plan import Plan, subnet

# The first line ipnet gen writes names the node's role.
_GEN_ROLE = re.compile(r"#\s*\S+\s+\((?:linux )?(router|host)\)")


@dataclass
class End:
    """One interface at one end of a link."""
    node: str
    ifname: str
    addr: str
    down: bool = False


@dataclass
class Link:
    subnet: str
    ends: list
    conditions: str = ""  # the link's conditions as words, "" for a perfect link


@dataclass
class Route:
    kind: str  # the route listing's type letter: S static, R learned, ...
    prefix: str
    via: str  # next-hop address
    via_node: str  # the node that owns the next-hop address, or ""
    cost: int
    dead: bool = False  # the next hop lies on one of the router's interfaces that is down


@dataclass
class Node:
    name: str
    router: bool
    running: bool = True
    linux: bool = False  # its IP stack is the Linux kernel's
    routes: list = field(default_factory=list)


@dataclass
class Picture:
    nodes: list
    links: list
    live: bool = False  # drawn from a running network

    @property
    def down_ends(self):
        return [e for link in self.links for e in link.ends if e.down]


@dataclass
class NodeState:
    """What a running network said about one node: None where the node did not answer."""
    running: bool
    iface_up: dict = None  # interface name -> True/False
    routes: list = None  # [(type letter, prefix, next hop text, cost)]


def _net_key(text):
    return ipaddress.IPv4Network(text, strict=False)


def _on_any(addr, networks):
    try:
        return any(ipaddress.IPv4Address(addr) in net for net in networks)
    except ValueError:
        return False


def _sorted(nodes, links):
    for link in links:
        link.ends.sort(key=lambda e: (ipaddress.IPv4Address(e.addr), e.node, e.ifname))
    links.sort(key=lambda link: _net_key(link.subnet))
    nodes.sort(key=lambda n: n.name)
    return Picture(nodes, links)


def of_topology(topology):
    """The picture of a parsed topology, with the addresses ipnet gen gives it."""
    plan = Plan(topology, base_port=1)
    links = [Link(subnet(i), [End(e.node, e.name, e.addr) for e in ends],
                  conditions.text(conditions.effective(topology, topology.links[i])))
             for i, ends in enumerate(plan.by_link)]
    nodes = [Node(name, topology.is_router(name), linux=name in topology.linux)
             for name in topology.roles]
    return _sorted(nodes, links)


def is_router(conf):
    """The role ipnet gen wrote, else a node that runs RIP or has two interfaces or more."""
    marked = _GEN_ROLE.match(conf.first_line)
    if marked:
        return marked.group(1) == "router"
    return conf.routing == "rip" or len(conf.ifaces) > 1


def of_configurations(confs, states=None):
    """The picture of node configurations ({name: NodeConf}); interfaces of one subnet share a
    link. `states` ({name: NodeState}) adds what a running network told about each node."""
    states = states or {}
    owner = {str(i.addr): conf.name for conf in confs.values() for i in conf.ifaces}
    by_subnet = defaultdict(list)
    nodes = []
    for conf in confs.values():
        state = states.get(conf.name)
        node = Node(conf.name, is_router(conf), state.running if state else True,
                    linux=conf.linux)
        nodes.append(node)
        for iface in conf.ifaces:
            up = state.iface_up.get(iface.name, True) if state and state.iface_up else True
            by_subnet[str(iface.network)].append(
                End(conf.name, iface.name, str(iface.addr), down=not (up and node.running)))
        if node.router and state and state.routes:
            down_nets = [i.network for i in conf.ifaces if state.iface_up.get(i.name) is False]
            node.routes = sorted(
                (Route(kind, prefix, via, owner.get(via, ""), cost,
                       dead=_on_any(via, down_nets))
                 for kind, prefix, via, cost in state.routes if kind != "L"),
                key=lambda r: (_net_key(r.prefix), r.prefix, r.kind, r.via))
    picture = _sorted(nodes, [Link(net, ends) for net, ends in by_subnet.items()])
    picture.live = bool(states)
    return picture
