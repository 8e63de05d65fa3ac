"""Every node-to-address path of a network, followed once per destination prefix.

Within one destination network P, a node that is not on P and owns no address of it forwards
every address of P the same way, so long as no table holds a route inside P: one next node per
node and prefix, not per address. Nodes on P (those whose lookup ends on a local route, and the
owners of P's addresses) finish the path address by address.

Most nodes send most prefixes by their default route: hosts behind one router, and routers
that route toward a centre. Their default routes link them into trees that do not depend on the
prefix. For P, only the nodes with a route that covers P (and P's owners) are followed; every
other node hands P up its tree of default routes to the first such node, one hop more per step,
and is vouched for with it when that node delivers P within the TTL, counting the deepest node
below it. So the work grows with the routes and hops that concern each prefix, not with the
number of nodes times prefixes.

Paths this cannot vouch for (any failure, a node with neither a route for P nor a default
route, or a prefix with routes inside it) are followed one by one, so the faults found and
their words are those of tracing each path."""

from collections import defaultdict

from .forwarding import INITIAL_TTL, Undeliverable


def _defaults(network):
    """{node: the node its default route sends to, or the Undeliverable why not} of every
    node with a route to 0.0.0.0/0."""
    found = {}
    for name, table in network.tables.items():
        route = next((r for r in table if r.length == 0 and r.iface is None), None)
        if route is not None:
            try:
                found[name] = network._next_node(name, route.hop)
            except Undeliverable as why:
                found[name] = why
    return found


class _DefaultTrees:
    """The nodes linked by their working default routes: a forest once each cycle of default
    routes is cut at one of its nodes. Roots are the nodes with no working default route."""

    def __init__(self, network, defaults):
        self.parent = {n: to for n, to in defaults.items() if not isinstance(to, Undeliverable)}
        state = {}  # node -> 1 while its chain is walked, 2 when done
        for start in network.confs:
            chain, node = [], start
            while node in self.parent and node not in state:
                state[node] = 1
                chain.append(node)
                node = self.parent[node]
            if state.get(node) == 1:  # the chain closed a cycle: cut it at this node
                del self.parent[node]
            for walked in chain:
                state[walked] = 2
        self.children = defaultdict(list)
        for node, parent in self.parent.items():
            self.children[parent].append(node)
        self.roots = [n for n in network.confs if n not in self.parent]
        self.height = {}  # node -> hops from it down to its deepest descendant
        order = list(self.roots)
        for node in order:
            order += self.children.get(node, ())
        for node in reversed(order):
            self.height[node] = max((self.height[c] + 1 for c in self.children.get(node, ())),
                                    default=0)


def _has_inner_routes(network, prefixes):
    """The destination networks that some table holds a longer route inside."""
    lengths = {p.prefixlen for p in prefixes}
    inner = set()
    for table in network.tables.values():
        for route in table:
            for length in lengths:
                if route.length > length:
                    inner.add(route.network.supernet(new_prefix=length))
    return inner & set(prefixes)


def _covering(network, prefixes):
    """{prefix: the nodes with a route, other than a default route, that matches all of it}."""
    by_route = defaultdict(set)  # (length, network number) -> nodes
    for name, table in network.tables.items():
        for route in table:
            if route.length:
                by_route[(route.length, route.number)].add(name)
    lengths = sorted({length for length, _ in by_route})
    covering = {}
    for prefix in prefixes:
        nodes = set()
        number = int(prefix.network_address)
        for length in lengths:
            if length <= prefix.prefixlen:
                key = (length, number & (0xFFFFFFFF << (32 - length)) & 0xFFFFFFFF)
                nodes |= by_route.get(key, set())
        covering[prefix] = nodes
    return covering


def follow(network, order, ttl=INITIAL_TTL, failures=None, longest=None):
    """([(src, dst node, addr, failure)] in the order src, dst, address), number of paths).
    order: the node names in their report order; ttl: what packets start with; failures:
    the list the failures are appended to; longest: a Longest that learns a bound of the
    links the delivered paths cross."""
    note = longest.note if longest is not None else (lambda links: None)
    confs = network.confs
    rank = {name: i for i, name in enumerate(order)}
    targets = defaultdict(list)  # destination network -> [(owner, address)]
    for name in order:
        for iface in confs[name].ifaces:
            targets[iface.network].append((name, iface.addr))
    inner = _has_inner_routes(network, targets)
    trees = _DefaultTrees(network, _defaults(network))
    covering = _covering(network, targets)

    failures, paths = ([] if failures is None else failures), 0
    for prefix, owned in targets.items():
        paths += len(owned) * (len(confs) - 1)
        if prefix in inner:
            for src in order:
                for dst_name, addr in owned:
                    if src != dst_name:
                        _exact(network, src, dst_name, addr, failures, ttl, note)
            continue
        _follow_prefix(network, owned, covering[prefix], trees, failures, ttl, note)
    failures.sort(key=lambda f: (rank[f[0]], rank[f[1]], _address_rank(confs[f[1]], f[2])))
    return failures, paths


def _address_rank(conf, addr):
    return conf.addresses.index(addr)


class Longest:
    """The most links that a delivered path may cross, as far as the paths followed tell."""

    def __init__(self):
        self.links = 0

    def note(self, links):
        self.links = max(self.links, links)


def _exact(network, src, dst_name, addr, failures, ttl, note):
    trace = network.trace(src, addr, ttl)
    if trace.delivered:
        note(len(trace.path) - 1)
    else:
        failures.append((src, dst_name, addr, trace.failure))


def _follow_prefix(network, owned, covering, trees, failures, ttl, note):
    owners = {name for name, _ in owned}
    followed = covering | owners
    sample = owned[0][1]
    # Where each followed node hands the prefix on: None for a node that finishes the path
    # itself, a node name, or the failure.
    step = {}
    for node in followed:
        if node in owners:
            step[node] = None
            continue
        try:
            step[node] = network.step(node, sample)
        except Undeliverable as why:
            step[node] = why

    def next_of(node):
        """The node the prefix goes to from `node`; None where the path finishes; the
        failure."""
        if node in step:
            return step[node]
        parent = trees.parent.get(node)
        return parent if parent is not None else Undeliverable(node)

    head = {}  # node -> (the node that finishes, hops to it), or None when not vouched for

    def head_of(node):
        chain, seen, current = [], set(), node
        while True:
            if current in head:
                result = head[current]
                break
            after = next_of(current)
            if isinstance(after, Undeliverable) or current in seen:
                result = None
                break
            if after is None:
                result = (current, 0)
                break
            chain.append(current)
            seen.add(current)
            current = after
        if not chain:
            head[node] = result
        for hops, visited in enumerate(reversed(chain), start=1):
            head[visited] = None if result is None else (result[0], result[1] + hops)
        return head[node]

    tails = {}  # (finishing node, address) -> hops from it to the owner, or None

    def tail(finisher, addr):
        key = (finisher, addr)
        if key not in tails:
            trace = network.trace(finisher, addr, ttl)
            tails[key] = len(trace.path) - 1 if trace.delivered and len(trace.path) <= 2 else None
        return tails[key]

    def delivers(reached, addr, below=0):
        rest = None if reached is None else tail(reached[0], addr)
        if rest is None or reached[1] + below + rest >= ttl:
            return False
        note(reached[1] + below + rest)
        return True

    longest = {}  # finishing node -> the most hops from it to any owned address, or None

    def longest_tail(finisher):
        if finisher not in longest:
            rests = [tail(finisher, addr) for _, addr in owned]
            longest[finisher] = None if None in rests else max(rests)
        return longest[finisher]

    def judge(src, reached):
        if reached is not None:
            rest = longest_tail(reached[0])
            if rest is not None and reached[1] + rest < ttl:
                note(reached[1] + rest)
                return
        for dst_name, addr in owned:
            if src != dst_name and not delivers(reached, addr):
                _exact(network, src, dst_name, addr, failures, ttl, note)

    def judge_below(top, reached):
        """The nodes whose default routes lead to `top` without passing a followed node:
        vouched for together when the deepest of them is delivered, else one by one."""
        if not trees.children.get(top):
            return
        rest = None if reached is None else longest_tail(reached[0])
        if rest is not None and reached[1] + trees.height[top] + rest < ttl:
            note(reached[1] + trees.height[top] + rest)
            return
        todo = [(child, 1) for child in trees.children[top] if child not in followed]
        while todo:
            node, hops = todo.pop()
            judge(node, None if reached is None else (reached[0], reached[1] + hops))
            todo += [(c, hops + 1) for c in trees.children.get(node, ()) if c not in followed]

    for node in followed:
        reached = head_of(node)
        judge(node, reached)
        judge_below(node, reached)
    for root in trees.roots:  # no route for the prefix and no default route to take
        if root not in followed:
            judge(root, None)
            judge_below(root, None)
