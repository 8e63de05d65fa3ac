"""Follows a packet through the forwarding tables of configured nodes, as the nodes do.

Each node looks the destination up by longest prefix (at most three lookups, each static or
learned step replacing the address looked up by the route's next hop, until a local route names
the interface; of equal prefixes a local route wins over a static one, a static over a learned
one), sends the packet to the next hop's UDP endpoint on that interface, and whoever binds that
endpoint receives it, decreases the TTL and delivers it if the address is its own."""

from dataclasses import dataclass
from ipaddress import IPv4Address

from . import placement

INITIAL_TTL = 32  # of test packets
TCP_TTL = 16  # of the segments the nodes' TCP sends in the classic profile
# In the standard profile (a node whose tcp line says so opens with it, and a standard stack's
# SYN is answered with it), and of the Linux kernel's TCP.
STANDARD_TCP_TTL = 64
MAX_LOOKUPS = 3


@dataclass
class Route:
    network: object  # ipaddress.IPv4Network the route matches
    iface: object = None  # the interface of a local route
    hop: object = None  # the next hop of a static or learned route
    learned: bool = False

    def __post_init__(self):
        # Lookups work on numbers: an address object hashes and compares far slower.
        self.hop_number = None if self.hop is None else int(self.hop)
        self.length = self.network.prefixlen
        self.number = int(self.network.network_address)

    @property
    def rank(self):
        return self.length, self.iface is not None, not self.learned


class Undeliverable(Exception):
    pass


@dataclass
class Trace:
    path: list  # node names, sender first
    ttl: int = INITIAL_TTL
    failure: str = None

    @property
    def delivered(self):
        return self.failure is None


def _table(conf, learned):
    table = {}
    for iface in conf.ifaces:
        key = (int(iface.network.network_address), iface.network.prefixlen)
        table.setdefault(key, Route(iface.network, iface))
    for written, hop in conf.routes.items():
        key = (int(written), written.network.prefixlen)
        if key not in table:
            table[key] = Route(written.network, hop=hop)
    for network, route in learned.items():
        key = (int(network.network_address), network.prefixlen)
        if key not in table:
            table[key] = Route(network, hop=route.hop, learned=True)
    return list(table.values())


def _index(table):
    """The longest-prefix lookup of a table without a scan: [(mask, {network: best route})],
    longest first; of routes of one network and length the best by rank, the first of equals."""
    by_length = {}
    for route in table:
        key = route.number
        routes = by_length.setdefault(route.length, {})
        held = routes.get(key)
        if held is None or route.rank > held.rank:
            routes[key] = route
    return [((0xFFFFFFFF << (32 - length)) & 0xFFFFFFFF, routes)
            for length, routes in sorted(by_length.items(), key=lambda item: -item[0])]


class Network:
    def __init__(self, confs, learned=None):
        """learned: {node: {network: ripsim.Learned}}, the routes RIP gave each node."""
        self.confs = confs
        learned = learned or {}
        self.tables = {name: _table(conf, learned.get(name, {})) for name, conf in confs.items()}
        self.indexes = {name: _index(table) for name, table in self.tables.items()}
        self.addresses = {name: set(conf.addresses) for name, conf in confs.items()}
        # node -> {(interface name, neighbour address): the endpoint its last line gives}
        self.endpoints = {name: {(n.ifname, int(n.addr)): n.endpoint for n in conf.neighbours}
                          for name, conf in confs.items()}
        # (node, next hop of a route) -> (the last next hop, the node it hands to)
        self._handed_on = {}
        self.owner = {}  # UDP endpoint -> the first interface that binds it
        for conf in confs.values():
            for iface in conf.ifaces:
                for endpoint in placement.reachable_as(conf, iface):
                    self.owner.setdefault(endpoint, iface)

    def lookup(self, node, dst):
        """(interface, next-hop address) that `node` sends `dst` through."""
        iface, hop = self._lookup(node, dst)
        return iface, hop if isinstance(hop, IPv4Address) else IPv4Address(hop)

    def _lookup(self, node, dst):
        """lookup, with the next hop as given (`dst` itself) or as a number."""
        current = dst
        value = int(dst)
        index = self.indexes[node]
        for _ in range(MAX_LOOKUPS):
            best = None
            for mask, routes in index:
                best = routes.get(value & mask)
                if best is not None:
                    break
            if best is None:
                raise Undeliverable(f"{node} has no route to {IPv4Address(current)}")
            if best.iface is not None:
                return best.iface, current
            current = value = best.hop_number
        raise Undeliverable(f"{node} needs more than {MAX_LOOKUPS} lookups to route {dst}")

    def step(self, node, dst):
        """None where `node` finishes a packet for `dst` itself (the address is on one of its
        links), else the node it hands the packet to; raises Undeliverable. Where a static or
        learned route sends a packet depends on its next hop alone (unless that is the address
        itself), so it is found once per node and next hop."""
        value = int(dst)
        route = None
        for mask, routes in self.indexes[node]:
            route = routes.get(value & mask)
            if route is not None:
                break
        if route is not None and route.iface is None:
            held = self._handed_on.get((node, route.hop_number))
            if held is not None and held[0] != value:
                return held[1]
        found = self._lookup(node, dst)
        hop = int(found[1])
        if hop == value:
            return None
        after = self._next_node(node, dst, found)
        if route is not None and route.iface is None:
            self._handed_on[(node, route.hop_number)] = (hop, after)
        return after

    def _next_node(self, node, dst, found=None):
        """The node that `node` hands a packet for `dst` to; `found` is the lookup's answer
        when the caller has it already."""
        iface, hop = found or self._lookup(node, dst)
        hop = int(hop)
        if hop == int(iface.addr):
            raise Undeliverable(f"{node} routes {dst} back to its own address "
                                f"{IPv4Address(hop)}")
        endpoint = self.endpoints[node].get((iface.name, hop))
        if endpoint is None:
            raise Undeliverable(f"next hop {IPv4Address(hop)} is no neighbour of {node} on "
                                f"{iface.name}")
        receiver = self.owner.get(endpoint)
        if receiver is None:
            host, port = endpoint
            raise Undeliverable(f"{node} sends to {IPv4Address(hop)} at {host}:{port}, where no "
                                "node listens")
        return receiver.node

    def trace(self, src, dst, ttl=INITIAL_TTL):
        """Where a packet from node `src` to address `dst`, sent with `ttl`, goes."""
        trace = Trace(path=[src], ttl=ttl)
        node = src
        try:
            while dst not in self.addresses[node]:
                node = self._next_node(node, dst)
                trace.ttl -= 1
                if node in trace.path:
                    trace.path.append(node)
                    raise Undeliverable("loop " + " -> ".join(trace.path))
                trace.path.append(node)
                if trace.ttl <= 0:
                    raise Undeliverable(f"TTL runs out at {node}")
        except Undeliverable as why:
            trace.failure = str(why)
        return trace
