"""The routes that RIP settles on in a folder of configurations, found without running it.

Every node with `routing rip` announces its `rip originate prefix` networks with metric 1 and
what it has learned, to each `rip advertise-to` neighbour; a receiver that speaks RIP adds one
to the metric and keeps the smallest below 16 (infinity), with the sender's address on their
link as next hop. Split horizon keeps a route off the interface it was learned on. Repeated
until nothing changes, this is where the running nodes end up once they have converged (of
equal routes the running nodes keep the first heard; here the smallest next hop wins)."""

from collections import defaultdict, deque
from dataclasses import dataclass

INFINITY = 16


@dataclass(frozen=True)
class Learned:
    metric: int
    hop: object  # ipaddress.IPv4Address of the neighbour it came from
    ifname: str  # the receiver's interface it arrived on


@dataclass(frozen=True)
class Advert:
    """One `rip advertise-to` line whose packets a RIP speaker receives."""
    sender: str
    sender_iface: object  # lnxread.Iface
    receiver: str
    receiver_iface: object


def adverts(confs, owner):
    """(every Advert that arrives, [problem]) for the `rip advertise-to` lines of RIP speakers.
    owner: UDP endpoint -> the interface that binds it."""
    found, problems = [], []
    for conf in confs.values():
        if not conf.speaks_rip:
            continue
        for neighbour in conf.rip_neighbours:
            iface, peer = conf.iface(neighbour.ifname), owner.get(neighbour.endpoint)
            if iface is None or peer is None or peer.addr != neighbour.addr:
                continue  # the neighbour line itself is reported
            where = f"{conf.path.name}:{neighbour.line}: {conf.name} advertises RIP to {peer}"
            if not confs[peer.node].speaks_rip:
                problems.append(f"{where}, which does not speak RIP (no 'routing rip')")
                continue
            found.append(Advert(conf.name, iface, peer.node, peer))
    pairs = {(a.sender_iface, a.receiver_iface) for a in found}
    for a in found:
        if (a.receiver_iface, a.sender_iface) not in pairs:
            problems.append(f"{a.receiver_iface} takes RIP from {a.sender_iface} but does not "
                            f"advertise to {a.sender_iface.addr} back")
    return found, problems


def converge(confs, found):
    """{node: {network: Learned}} of the RIP speakers once no announcement changes a table.
    Each network settles on its own: announcements are passed on from the nodes whose route to
    it changed, until none changes."""
    tables = {name: {} for name, conf in confs.items() if conf.speaks_rip}
    origins = {name: set(confs[name].originated) for name in tables}
    sent_by = defaultdict(list)
    for a in found:
        sent_by[a.sender].append(a)
    networks = sorted({net for nets in origins.values() for net in nets})
    for net in networks:
        todo = deque(name for name in tables if net in origins[name])
        queued = set(todo)
        while todo:
            sender = todo.popleft()
            queued.discard(sender)
            if net in origins[sender]:
                metric, via = 1, None
            else:
                route = tables[sender].get(net)
                if route is None:
                    continue
                metric, via = route.metric, route.ifname
            for a in sent_by[sender]:
                if via == a.sender_iface.name or net in origins[a.receiver]:
                    continue  # split horizon; a receiver keeps its own network
                new = Learned(metric + 1, a.sender_iface.addr, a.receiver_iface.name)
                old = tables[a.receiver].get(net)
                if new.metric < INFINITY and (old is None or (new.metric, new.hop) <
                                              (old.metric, old.hop)):
                    tables[a.receiver][net] = new
                    if a.receiver not in queued:
                        queued.add(a.receiver)
                        todo.append(a.receiver)
    return tables
