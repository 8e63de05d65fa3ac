"""`ipnet check`: finds what would keep the configured nodes of a folder from working together.

Reports, one line each: configuration lines a node would refuse, UDP endpoints bound twice,
addresses given to two interfaces, neighbours that do not declare the node back, RIP
announcements to nodes that do not speak RIP or do not answer in kind, and every (node, address
of another node) pair whose packets are not delivered by the static routes and the routes RIP
converges to. Neighbours reached through the relay of an impaired link are followed to the
node behind it, and the conditions of those links are listed."""

from collections import defaultdict

from . import conditions, lnxread, placement, reach, ripsim
from .forwarding import Network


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
        return [f"{said}: no node binds that endpoint"]
    if peer.addr != neighbour.addr:
        return [f"{said}: that endpoint is {peer} with address {peer.addr}"]
    mine = placement.reachable_as(conf, iface)
    if not any(n.addr == iface.addr and n.endpoint in mine and n.ifname == peer.name
               for n in network.confs[peer.node].neighbours):
        return [f"{said}: {peer} does not declare {iface.addr} at {_fmt(iface.endpoint)} back"]
    return []


def problems_of(confs):
    """Every problem of a set of node configurations, and the number of paths followed."""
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
    failures, paths = reach.follow(network, list(confs))
    found += [f"{src} -> {dst_name} {addr}: {failure}" for src, dst_name, addr, failure in failures]
    return found, paths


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
    found, paths = problems_of(confs)
    problems += found
    for line in problems:
        print(line)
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
