"""Static routes that let every node reach every address.

Only routers carry traffic between links; hosts are where paths begin and end. For every link a
node is not on, its route goes to the neighbour closest, in hops through routers, to one of the
link's routers; equal distances go to the neighbour whose name sorts first. Each next hop is
strictly closer to the link than the node before it, so the routes never form a loop.

A host with exactly one router among its neighbours sends everything off its own links through
that router, so it gets one default route instead of a route per link.

The routes of one node come from one breadth-first search through the routers from it: every
router reached is labelled with the first neighbour on its shortest paths whose name sorts
first, and a link's route takes the smallest label among its routers nearest to the node.
They are computed when the node's file is written, so the whole network's tables (routers
times links) are never held at once.

With default routes (`ipnet gen --default-routes`), every router but one, the centre of the
routers' graph (the middle of a longest shortest path), also has a default route to its
neighbour that is one hop nearer the centre (the first name of equals), and lists only the links
its routes send another way. In a tree a router then lists the links below it, not the whole
network. Each default route leads strictly nearer the centre, which has none, so a packet for
an address of no link ends there instead of looping.
"""

from .plan import subnet
from .topology import TopologyError

DEFAULT = "0.0.0.0/0"
UNREACHED = 1 << 30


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


def _stranded(plan):
    """The faults of links some node cannot reach through routers. Quick when the routers are
    one connected group, every link has a router and every node a router beside it: then
    nothing is stranded."""
    topology = plan.topology
    group = {}
    for start in topology.roles:
        if start in group or not topology.is_router(start):
            continue
        group[start] = start
        todo = [start]
        while todo:
            u = todo.pop()
            for v in plan.neighbours(u):
                if v not in group and topology.is_router(v):
                    group[v] = start
                    todo.append(v)
    if len(set(group.values())) <= 1 \
            and all(any(m in group for m in link.members) for link in topology.links) \
            and all(any(n in group for n in plan.neighbours(node)) for node in topology.roles):
        return []
    faults = []
    for link in topology.links:
        dist = _hops_to(plan, link)
        stranded = [node for node in topology.roles if node not in link.members
                    and not any(u in dist for u in plan.neighbours(node))]
        if stranded:
            faults.append(f"{topology.path}:{link.line}: link {subnet(link.index)} "
                          f"({' '.join(link.members)}) cannot be reached from "
                          f"{', '.join(stranded)}: no path through routers")
    return faults


class Routes:
    """{node: [(prefix, next-hop address)]}, each node's list made when it is asked for."""

    def __init__(self, plan, default_routes=False):
        self.plan = plan
        topology = plan.topology
        self.routers = [n for n in topology.roles if topology.is_router(n)]
        self.id = {name: i for i, name in enumerate(self.routers)}
        self.rank = {name: i for i, name in enumerate(sorted(topology.roles))}
        self.adjacent = [[self.id[v] for v in plan.neighbours(r) if v in self.id]
                         for r in self.routers]
        self.link_routers = [tuple(self.id[m] for m in link.members if m in self.id)
                             for link in topology.links]
        self.first_router = [members[0] if members else 0 for members in self.link_routers]
        self.shared = [i for i, members in enumerate(self.link_routers) if len(members) > 1]
        self.subnets = [subnet(link.index) for link in topology.links]
        self.toward_centre = self._toward_centre() if default_routes and self.routers else {}

    def _toward_centre(self):
        """{router id: the neighbour one hop nearer the centre}; the centre has none."""
        far, _ = self._farthest(0)
        other, parent = self._farthest(far)
        path = [other]
        while path[-1] != far:
            path.append(parent[path[-1]])
        centre = path[len(path) // 2]
        dist, _ = self._farthest(centre, distances=True)
        toward = {}
        for router, hops in enumerate(dist):
            nearer = [u for u in self.adjacent[router] if dist[u] == hops - 1]
            if nearer:
                toward[router] = min(nearer, key=lambda u: self.rank[self.routers[u]])
        return toward

    def _farthest(self, start, distances=False):
        """(the router farthest from `start` through routers, {router: the one before it on
        the way}), or (hops of every router, None)."""
        dist = [UNREACHED] * len(self.routers)
        parent = {start: start}
        dist[start] = 0
        order = [start]
        for x in order:
            for y in self.adjacent[x]:
                if dist[y] == UNREACHED:
                    dist[y] = dist[x] + 1
                    parent[y] = x
                    order.append(y)
        return (dist, None) if distances else (order[-1], parent)

    def __getitem__(self, node):
        plan = self.plan
        neighbours = plan.neighbours(node)

        def via_addr(other):
            return plan.interface(other, neighbours[other]).addr

        routers = [n for n in neighbours if n in self.id]
        if node not in self.id and len(routers) == 1:
            return [(DEFAULT, via_addr(routers[0]))]
        if not self.routers:  # then every node is on every link
            return []
        by_rank = {self.rank[n]: via_addr(n) for n in routers}
        dist, label = self._search(node, routers)
        best = [label[m] for m in self.first_router]
        for index in self.shared:
            members = self.link_routers[index]
            nearest = min(dist[m] for m in members)
            best[index] = min(label[m] for m in members if dist[m] == nearest)
        for iface in plan.by_node[node]:
            best[iface.link] = None
        toward = self.toward_centre.get(self.id.get(node))
        if toward is None:
            return [(p, by_rank[b]) for p, b in zip(self.subnets, best) if b is not None]
        name = self.routers[toward]
        skip = self.rank[name]
        return [(DEFAULT, via_addr(name))] + [(p, by_rank[b]) for p, b in zip(self.subnets, best)
                                             if b is not None and b != skip]

    def _search(self, node, routers):
        """(hops from the node to each router, UNREACHED for those it cannot reach; the rank of
        the first neighbour of the node on the router's shortest paths whose name sorts first)."""
        count = len(self.routers)
        dist, label = [UNREACHED] * count, [0] * count
        seen = [False] * count
        if node in self.id:
            seen[self.id[node]] = True
        frontier = []
        for name in routers:
            u = self.id[name]
            seen[u], dist[u], label[u] = True, 1, self.rank[name]
            frontier.append(u)
        adjacent = self.adjacent
        hops = 1
        while frontier:
            hops += 1
            reached = []
            for x in frontier:
                mine = label[x]
                for y in adjacent[x]:
                    if not seen[y]:
                        seen[y], dist[y], label[y] = True, hops, mine
                        reached.append(y)
                    elif dist[y] == hops and mine < label[y]:
                        label[y] = mine
            frontier = reached
        return dist, label


def compute(plan, default_routes=False):
    """Routes of every node (see Routes); raises TopologyError if a link is unreachable."""
    faults = _stranded(plan)
    if faults:
        raise TopologyError(faults)
    return Routes(plan, default_routes)
