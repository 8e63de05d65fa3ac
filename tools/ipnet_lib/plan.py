"""Addresses and UDP ports of a topology: link k is subnet 10.(k mod 256).(k div 256).0/24 (so
the first 256 links are 10.k.0.0/24), its members get .1, .2, ... in the order the link names
them, and each node numbers its interfaces if0, if1, ... in the
order of its links. Ports count up from the base port, one per interface, link by link."""

from dataclasses import dataclass

from .topology import TopologyError

UDP_HOST = "127.0.0.1"
PREFIX_LEN = 24


@dataclass(frozen=True)
class Interface:
    node: str
    name: str
    link: int
    addr: str
    port: int

    @property
    def cidr(self):
        return f"{self.addr}/{PREFIX_LEN}"

    @property
    def endpoint(self):
        return f"{UDP_HOST}:{self.port}"


def network_of(link_index):
    """The first three bytes of link `link_index`'s subnet, as text."""
    return f"10.{link_index % 256}.{link_index // 256}"


def subnet(link_index):
    return f"{network_of(link_index)}.0/{PREFIX_LEN}"


class Plan:
    """Every interface of every node, by node and by link."""

    def __init__(self, topology, base_port):
        self.topology = topology
        self.by_node = {name: [] for name in topology.roles}
        self.by_link = []
        port = base_port
        needed = sum(len(link.members) for link in topology.links)
        if base_port + needed - 1 > 65535:
            raise TopologyError([f"{topology.path}: {needed} interfaces need ports {base_port} "
                                 f"to {base_port + needed - 1}, beyond 65535 (use a lower "
                                 f"--base-port, or fewer nodes and links)"])
        self._neighbours = {}
        for link in topology.links:
            members = []
            for position, node in enumerate(link.members, start=1):
                iface = Interface(node=node, name=f"if{len(self.by_node[node])}",
                                  link=link.index, addr=f"{network_of(link.index)}.{position}", port=port)
                self.by_node[node].append(iface)
                members.append(iface)
                port += 1
            self.by_link.append(members)

    def interface(self, node, link_index):
        return self.by_link[link_index][self.topology.links[link_index].members.index(node)]

    def neighbours(self, node):
        """{other node: index of the first link it shares with `node`}."""
        if node in self._neighbours:
            return self._neighbours[node]
        shared = {}
        for iface in self.by_node[node]:
            for other in self.topology.links[iface.link].members:
                if other != node:
                    shared.setdefault(other, iface.link)
        self._neighbours[node] = shared
        return shared
