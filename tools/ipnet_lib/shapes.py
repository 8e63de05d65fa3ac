"""Shape directives of the topology file: a whole group of routers and their links in one line.

    line NAME N                a line of N routers NAME1 ... NAMEN
    ring NAME N                the same, closed into a ring (N >= 3)
    grid NAME R C              R rows of C routers NAME<row>_<column>, each linked to its right
                               and lower neighbour
    tree NAME F D              a tree of fanout F and depth D (the root NAME1, then level by
                               level: NAME2 ... NAME<F+1> are its children, and so on)
    fattree NAME K             the k-ary fat tree of a data centre (K even): (K/2)^2 core
                               routers NAMEc<i>, K pods of K/2 aggregation routers NAMEa<pod>_<i>
                               and K/2 edge routers NAMEe<pod>_<i>
    random NAME N DEGREE SEED  a connected random graph of N routers NAME1 ... NAMEN with the
                               average degree DEGREE (a spanning tree, then links drawn at
                               random); the same seed gives the same graph

Any of them may end in `hosts H` (H hosts on each router of the group's edge, each on a link
of its own) or `hosts H shared` (the router and its H hosts on one link), and then `linux` for
hosts on the Linux kernel (`hosts 2 linux`, `hosts 3 shared linux`). The edge is every
router of a line, ring, grid or random graph, the leaves of a tree and the edge routers of a fat
tree. Router R's hosts are R-h1 ... R-hH.
"""

MAX_NODES = 100_000  # of one shape directive; the whole network is bounded by its links


class ShapeError(ValueError):
    pass


def _whole(text, what, low, high=None):
    if not text.isdigit() or int(text) < low or (high is not None and int(text) > high):
        bound = f"from {low} to {high}" if high is not None else f"of at least {low}"
        raise ShapeError(f"{what} must be a whole number {bound}, not '{text}'")
    return int(text)


class _Rng:
    """A small generator of its own (splitmix64), so a seed gives the same graph everywhere."""

    def __init__(self, seed):
        self.state = seed & (2**64 - 1)

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & (2**64 - 1)
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & (2**64 - 1)
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & (2**64 - 1)
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n


def _check_size(count):
    if count > MAX_NODES:
        raise ShapeError(f"the shape makes {count} routers, more than {MAX_NODES}")


def _line(name, args, closed):
    (n,) = _args(args, 1, "N")
    n = _whole(n, "N", 3 if closed else 1)
    _check_size(n)
    routers = [f"{name}{i}" for i in range(1, n + 1)]
    links = [[routers[i], routers[i + 1]] for i in range(n - 1)]
    if closed:
        links.append([routers[-1], routers[0]])
    return routers, links, routers


def _grid(name, args):
    rows, cols = _args(args, 2, "R C")
    rows, cols = _whole(rows, "R", 1), _whole(cols, "C", 1)
    _check_size(rows * cols)
    if rows * cols < 2:
        raise ShapeError("a grid needs at least two routers")
    at = {(r, c): f"{name}{r}_{c}" for r in range(1, rows + 1) for c in range(1, cols + 1)}
    links = []
    for (r, c), router in at.items():
        if c < cols:
            links.append([router, at[(r, c + 1)]])
        if r < rows:
            links.append([router, at[(r + 1, c)]])
    routers = list(at.values())
    return routers, links, routers


def _tree(name, args):
    fanout, depth = _args(args, 2, "F D")
    fanout, depth = _whole(fanout, "F", 1), _whole(depth, "D", 1)
    count, level = 1, 1
    for _ in range(depth):
        level *= fanout
        count += level
        _check_size(count)
    routers = [f"{name}{i}" for i in range(1, count + 1)]
    links = [[routers[(i - 1) // fanout], routers[i]] for i in range(1, count)]
    return routers, links, routers[count - level:]


def _fattree(name, args):
    (k,) = _args(args, 1, "K")
    k = _whole(k, "K", 2)
    if k % 2:
        raise ShapeError(f"K must be even, not {k}")
    half = k // 2
    _check_size(half * half + k * k)
    core = [f"{name}c{i}" for i in range(1, half * half + 1)]
    routers, links, edge = list(core), [], []
    for pod in range(1, k + 1):
        aggs = [f"{name}a{pod}_{i}" for i in range(1, half + 1)]
        edges = [f"{name}e{pod}_{i}" for i in range(1, half + 1)]
        routers += aggs + edges
        edge += edges
        for i, agg in enumerate(aggs):
            links += [[agg, e] for e in edges]
            links += [[agg, core[i * half + j]] for j in range(half)]
    return routers, links, edge


def _random(name, args):
    n, degree, seed = _args(args, 3, "N DEGREE SEED")
    n = _whole(n, "N", 2)
    _check_size(n)
    try:
        degree_value = float(degree)
    except ValueError:
        degree_value = -1.0
    if not degree_value > 0 or degree_value > n - 1:
        raise ShapeError(f"DEGREE must be a number above 0 and at most N-1 ({n - 1}), "
                         f"not '{degree}'")
    seed = _whole(seed, "SEED", 0)
    wanted = max(n - 1, round(n * degree_value / 2))
    rng = _Rng(seed)
    order = list(range(n))
    for i in range(n - 1, 0, -1):
        j = rng.below(i + 1)
        order[i], order[j] = order[j], order[i]
    edges = set()
    links = []

    def add(a, b):
        key = (min(a, b), max(a, b))
        if a != b and key not in edges:
            edges.add(key)
            links.append(key)

    for i in range(1, n):
        add(order[i], order[rng.below(i)])
    while len(links) < wanted:
        add(rng.below(n), rng.below(n))
    routers = [f"{name}{i}" for i in range(1, n + 1)]
    return routers, [[routers[a], routers[b]] for a, b in links], routers


def _args(args, count, usage):
    if len(args) != count:
        raise ShapeError(f"expected {usage} after the group name")
    return args


SHAPES = {
    "line": lambda name, args: _line(name, args, closed=False),
    "ring": lambda name, args: _line(name, args, closed=True),
    "grid": _grid,
    "tree": _tree,
    "fattree": _fattree,
    "random": _random,
}


def linux_hosts(words):
    """Whether a shape line's hosts run on the Linux kernel (`hosts H [shared] linux`)."""
    return "hosts" in words and words[-1] == "linux"


def _hosts_option(words):
    """(the shape's own words, hosts per edge router, shared link?)"""
    if "hosts" not in words:
        return words, 0, False
    at = words.index("hosts")
    rest = words[at + 1:]
    if rest[-1:] == ["linux"]:
        rest = rest[:-1]
    shared = rest[1:] == ["shared"]
    if not rest or (len(rest) > 1 and not shared):
        raise ShapeError("expected 'hosts H' or 'hosts H shared' at the end")
    return words[:at], _whole(rest[0], "H", 1, 253), shared


def expand(directive, words):
    """(routers, hosts, links) of one shape line: `words` follow the directive. Raises
    ShapeError."""
    if not words:
        raise ShapeError(f"'{directive}' needs a group name")
    name, rest = words[0], words[1:]
    rest, per_router, shared = _hosts_option(rest)
    routers, links, edge = SHAPES[directive](name, rest)
    hosts = []
    for router in edge:
        mine = [f"{router}-h{j}" for j in range(1, per_router + 1)]
        hosts += mine
        if shared and mine:
            links.append([router] + mine)
        else:
            links += [[router, h] for h in mine]
    return routers, hosts, links
