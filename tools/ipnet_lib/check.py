"""`ipnet check`: finds what would keep the configured nodes of a folder from working together.

Reports, one line each: configuration lines a node would refuse, UDP endpoints bound twice,
addresses given to two interfaces, neighbours that do not declare the node back, RIP
announcements to nodes that do not speak RIP or do not answer in kind, and every (node, address
of another node) pair whose packets are not delivered by the static routes and the routes RIP
converges to. Neighbours reached through the relay of an impaired link are followed to the
node behind it, and the conditions of those links are listed. A neighbour that a file declares
outside the folder (`# outside ENDPOINT [to ENDPOINT] WHAT...`, a comment to the node) is said
as information; one declared with `to` is a relay, followed to the endpoint it hands on to.
A warning names a path longer than TCP between nodes crosses: one with an end that opens its
connections in the classic profile (TTL 16); a node that opens standard ones (TTL 64) reaches as
far as test packets do."""

import dataclasses
from collections import defaultdict

from . import conditions, lnxread, placement, reach, ripsim
from .forwarding import TCP_TTL, Network


def _fmt(endpoint):
    return f"{endpoint[0]}:{endpoint[1]}"


def _shared(confs, key, what):
    """Values of key(iface) that more than one interface has."""
    holders = defaultdict(list)
    for conf in confs.values():
        for iface in conf.ifaces:
            holders[key(iface)].append(iface)
    return [f"{what(value)} is used by both {' and '.join(map(str, ifaces))}"
            for value, ifaces in holders.items() if len(ifaces) > 1]


def _neighbour_problems(network, conf, neighbour):
    iface = conf.iface(neighbour.ifname)
    where = f"{conf.path.name}:{neighbour.line}: {conf.name}"
    if iface is None:
        return [f"{where} has no interface {neighbour.ifname} for neighbour {neighbour.addr}"]
    peer = network.owner.get(neighbour.endpoint)
    said = f"{where} {iface.name} neighbour {neighbour.addr} at {_fmt(neighbour.endpoint)}"
    if peer is None:
        if neighbour.endpoint in conf.outside:
            return []
        return [f"{said}: no node binds that endpoint"]
    if peer.addr != neighbour.addr:
        return [f"{said}: that endpoint is {peer} with address {peer.addr}"]
    mine = placement.reachable_as(conf, iface)
    if not any(n.addr == iface.addr and n.endpoint in mine and n.ifname == peer.name
               for n in network.confs[peer.node].neighbours):
        return [f"{said}: {peer} does not declare {iface.addr} at {_fmt(iface.endpoint)} back"]
    return []


def problems_of(confs, warnings=None):
    """Every problem of a set of node configurations, and the number of paths followed; with
    a list `warnings`, what works but may surprise is added to it."""
    found = _shared(confs, lambda i: i.endpoint, lambda e: f"UDP endpoint {_fmt(e)}")
    found += _shared(confs, lambda i: i.addr, lambda a: f"address {a}")
    network = Network(confs)
    for conf in confs.values():
        for neighbour in conf.neighbours:
            found += _neighbour_problems(network, conf, neighbour)
    adverts, rip_problems = ripsim.adverts(confs, network.owner)
    found += rip_problems
    if any(conf.speaks_rip for conf in confs.values()):
        network = Network(confs, ripsim.converge(confs, adverts))
    longest = reach.Longest()
    failures, paths = reach.follow(network, list(confs), longest=longest)
    found += [f"{src} -> {dst_name} {addr}: {failure}" for src, dst_name, addr, failure in failures]
    if warnings is not None:
        far = _too_far_for_tcp(network, confs, failures) if longest.links >= TCP_TTL else None
        warnings += [far] if far else []
    return found, paths


def _too_far_for_tcp(network, confs, failures):
    """A warning naming a path that test packets cross and TCP's segments do not, or None."""
    if all(conf.opens_standard_tcp for conf in confs.values()):
        return None
    lost = {(src, addr) for src, _, addr, _ in failures}
    # A connection opened by either end speaks that end's profile both ways.
    classic = {name for name, conf in confs.items() if not conf.opens_standard_tcp}
    try:
        reach.follow(network, list(confs), TCP_TTL, _FirstTooFar(lost, classic))
        return None
    except _TooFar as found:
        src, dst_name, addr, _ = found.failure
    links = len(network.trace(src, addr).path) - 1
    return (f"{src} -> {dst_name} {addr} crosses {links} links: TCP between nodes cannot (its "
            f"TTL {TCP_TTL} crosses at most {TCP_TTL - 1})")


class _TooFar(Exception):
    def __init__(self, failure):
        super().__init__()
        self.failure = failure


class _FirstTooFar(list):
    """Failures of paths followed with TCP's TTL: stops the search at the first path with a
    `classic` end that only the TTL keeps from delivering (one is all a warning names)."""

    def __init__(self, lost, classic):
        super().__init__()
        self.lost = lost
        self.classic = classic

    def append(self, failure):
        src, dst_name, addr, why = failure
        if ((src, addr) not in self.lost and why.startswith("TTL runs out")
                and (src in self.classic or dst_name in self.classic)):
            raise _TooFar(failure)


def _outside(confs):
    """Information lines of the neighbours declared outside the folder; relays declared
    with `to` are followed to the endpoint behind them."""
    said = []
    for conf in confs.values():
        for outside in conf.outside.values():
            behind = f", which hands on to {_fmt(outside.to)}" if outside.to else ""
            what = f": {outside.what}" if outside.what else ""
            said.append(f"ipnet check: {conf.path.name}:{outside.line}: {_fmt(outside.endpoint)} "
                        f"is outside the folder{behind}{what}")
        relayed = {o.endpoint: o.to for o in conf.outside.values() if o.to}
        conf.neighbours = [dataclasses.replace(n, endpoint=relayed.get(n.endpoint, n.endpoint))
                           for n in conf.neighbours]
    return said


def _channel_problems(confs, chans):
    owner = {_fmt(i.endpoint): i for conf in confs.values() for i in conf.ifaces}
    found = []
    for c in chans:
        where = f"{conditions.FILE_NAME}: channel {c.src}->{c.dst}"
        if c.listen in owner:
            found.append(f"{where} listens on {c.listen}, which {owner[c.listen]} binds")
        if c.peer not in owner or owner[c.peer].node != c.dst:
            found.append(f"{where} sends to {c.peer}, which is not an endpoint of {c.dst}")
    return found


def run(directory):
    """Prints the report; returns the exit status."""
    confs, problems = lnxread.read_dir(directory)
    if not confs:
        print(f"ipnet check: no *.lnx files in {directory}")
        return 1
    try:
        chans = conditions.read(directory)
    except ValueError as err:
        problems.append(str(err))
        chans = []
    problems += _channel_problems(confs, chans)
    conditions.resolve(confs, chans)
    for line in _outside(confs):
        print(line)
    warnings = []
    found, paths = problems_of(confs, warnings)
    problems += found
    for line in problems:
        print(line)
    for line in warnings:
        print(f"ipnet check: warning: {line}")
    if problems:
        print(f"ipnet check: {len(problems)} problem(s) in {directory}")
        return 1
    interfaces = sum(len(c.ifaces) for c in confs.values())
    speakers = sum(c.speaks_rip for c in confs.values())
    rip = (f", {speakers} RIP speakers advertise to RIP speakers and back" if speakers else "")
    over = " over the routes RIP converges to" if speakers else ""
    for pair, words in conditions.by_pair(chans).items():
        print(f"ipnet check: link {' '.join(sorted(pair))}: {words}")
    print(f"ipnet check: {directory}: {len(confs)} nodes, {interfaces} interfaces, neighbours "
          f"agree, endpoints and addresses unique{rip}, all {paths} node-to-address paths "
          f"deliver{over}")
    return 0
