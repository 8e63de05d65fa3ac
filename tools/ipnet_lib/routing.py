"""Static routes that let every node reach every address.

Only routers carry traffic between links; hosts are where paths begin and end. For every link a
node is not on, its route goes to the neighbour closest, in hops through routers, to one of the
link's routers; equal distances go to the neighbour whose name sorts first. Each next hop is
strictly closer to the link than the node before it, so the routes never form a loop.

A host with exactly one router among its neighbours sends everything off its own links through
that router, so it gets one default route instead of a route per link.
"""

from .plan import subnet
from .topology import TopologyError

DEFAULT = "0.0.0.0/0"


def _hops_to(plan, link):
    """{router: hops to the nearest router on the link}, through routers only."""
    topology = plan.topology
    dist = {m: 0 for m in link.members if topology.is_router(m)}
    frontier = sorted(dist)
    while frontier:
        reached = []
        for u in frontier:
            for v in sorted(plan.neighbours(u)):
                if v not in dist and topology.is_router(v):
                    dist[v] = dist[u] + 1
                    reached.append(v)
        frontier = reached
    return dist


def compute(plan):
    """{node: [(prefix, next-hop address)]}; raises TopologyError if a link is unreachable."""
    topology = plan.topology
    next_hops = {name: [] for name in topology.roles}  # node -> [(link index, next-hop node)]
    faults = []
    for link in topology.links:
        dist = _hops_to(plan, link)
        stranded = []
        for node in topology.roles:
            if node in link.members:
                continue
            candidates = [(dist[u], u) for u in plan.neighbours(node) if u in dist]
            if candidates:
                next_hops[node].append((link.index, min(candidates)[1]))
            else:
                stranded.append(node)
        if stranded:
            faults.append(f"{topology.path}:{link.line}: link {subnet(link.index)} "
                          f"({' '.join(link.members)}) cannot be reached from "
                          f"{', '.join(stranded)}: no path through routers")
    if faults:
        raise TopologyError(faults)
    return {node: _routes_of(plan, node, hops) for node, hops in next_hops.items()}


def _routes_of(plan, node, hops):
    neighbours = plan.neighbours(node)

    def via_addr(other):
        return plan.interface(other, neighbours[other]).addr

    routers = [n for n in neighbours if plan.topology.is_router(n)]
    if not plan.topology.is_router(node) and len(routers) == 1:
        return [(DEFAULT, via_addr(routers[0]))]
    return [(subnet(index), via_addr(via)) for index, via in hops]
