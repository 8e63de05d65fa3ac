"""How far apart the nodes of a topology are, in links crossed through routers, against the
TTLs of the traffic: a packet that crosses `ttl` links or more is dropped on the way (every
receiver takes one off), so TCP between nodes (TTL 16 in the classic profile, 64 in the
standard one) reaches 15 or 63 links and test packets (TTL 32) 31."""

from .forwarding import INITIAL_TTL, TCP_TTL

EXACT_LIMIT = 2000  # nodes: above it, an unsure case is settled by the sweeps alone


def _distances(plan, start, limit=None):
    """{node: links from start} through routers (hosts end paths), up to `limit` links."""
    topology = plan.topology
    dist = {start: 0}
    frontier = [start]
    while frontier and (limit is None or dist[frontier[0]] < limit):
        reached = []
        for u in frontier:
            if u != start and not topology.is_router(u):
                continue
            for v in plan.neighbours(u):
                if v not in dist:
                    dist[v] = dist[u] + 1
                    reached.append(v)
        frontier = reached
    return dist


def _farthest(dist):
    return max(dist.items(), key=lambda item: item[1])


def far_pair(plan, links=TCP_TTL):
    """(a, b, links between them) of the farthest pair found, and whether some pair is at
    least `links` apart is settled: a double sweep finds a far pair; when it is nearer than
    `links` and the network could still hold such a pair, every node is searched (up to
    EXACT_LIMIT nodes)."""
    names = list(plan.topology.roles)
    rank = {name: i for i, name in enumerate(names)}

    def ordered(x, y, hops):
        return (x, y, hops) if rank[x] <= rank[y] else (y, x, hops)

    start = next((n for n in names if plan.topology.is_router(n)), names[0])
    first = _distances(plan, start)
    a, _ = _farthest(first)
    b, apart = _farthest(_distances(plan, a))
    if apart >= links or 2 * _farthest(first)[1] < links or len(names) > EXACT_LIMIT:
        return ordered(a, b, apart)
    for source in names:
        dist = _distances(plan, source, links)
        far, hops = _farthest(dist)
        if hops >= links:
            return ordered(source, far, hops)
    return ordered(a, b, apart)


def warning(a, b, apart, tcp_ttl=TCP_TTL):
    """The words of a warning for two nodes `apart` links apart, or None when both kinds of
    traffic cross that far; `tcp_ttl` is the TTL of the nodes' TCP."""
    ttls = sorted([(tcp_ttl, "TCP between nodes", "TCP's TTL"),
                   (INITIAL_TTL, "test packets", "test packets' TTL")])
    lost = [kind for ttl, kind, _ in ttls if apart >= ttl]
    if not lost:
        return None
    (low, _, low_name), (high, _, high_name) = ttls
    return (f"{a} and {b} are {apart} links apart: {' and '.join(lost)} cannot cross that far "
            f"({low_name} {low} crosses at most {low - 1} links, {high_name} {high} {high - 1})")
