"""Every node-to-address path of a network, followed once per destination prefix.

Within one destination network P, a node that is not on P and owns no address of it forwards
every address of P the same way, so long as no table holds a route inside P: one next node per
node and prefix, not per address. Nodes on P (those whose lookup ends on a local route, and the
owners of P's addresses) finish the path address by address. Hosts that send everything
through one gateway (stubs) are not followed at all: they reach a prefix off their own links
as their gateway does, one hop later. Paths this cannot vouch for (any failure, or a prefix
with routes inside it) are followed one by one, so the faults found and their words are those
of tracing each path."""

from collections import defaultdict

from .forwarding import INITIAL_TTL, Undeliverable


def _gateways(network):
    """{stub node: the node its default route sends to}: nodes whose table is their own links'
    routes and one route to 0.0.0.0/0."""
    stubs = {}
    for name, table in network.tables.items():
        routes = [r for r in table if r.iface is None]
        if len(routes) != 1 or routes[0].network.prefixlen != 0:
            continue
        try:
            stubs[name] = network._next_node(name, routes[0].hop)
        except Undeliverable:
            continue
    return stubs


def _has_inner_routes(network, prefixes):
    """The destination networks that some table holds a longer route inside."""
    lengths = {p.prefixlen for p in prefixes}
    inner = set()
    for table in network.tables.values():
        for route in table:
            for length in lengths:
                if route.network.prefixlen > length:
                    inner.add(route.network.supernet(new_prefix=length))
    return inner & set(prefixes)


def _drop_overlapping(stubs, confs, targets):
    """Keeps as stubs only nodes whose links overlap no other destination network, so that
    every prefix off their links takes their default route."""
    lengths = {p.prefixlen for p in targets}
    covers = {p.supernet(new_prefix=length) for p in targets for length in lengths
              if length < p.prefixlen}
    for name in list(stubs):
        for iface in confs[name].ifaces:
            net = iface.network
            if net in covers or any(net.supernet(new_prefix=length) in targets
                                    for length in lengths if length < net.prefixlen):
                del stubs[name]
                break


def follow(network, order):
    """([(src, dst node, addr, failure)] in the order src, dst, address), number of paths).
    order: the node names in their report order."""
    confs = network.confs
    rank = {name: i for i, name in enumerate(order)}
    targets = defaultdict(list)  # destination network -> [(owner, address)]
    for name in order:
        for iface in confs[name].ifaces:
            targets[iface.network].append((name, iface.addr))
    stubs = _gateways(network)
    _drop_overlapping(stubs, confs, targets)
    inner = _has_inner_routes(network, targets)
    # A stub that is on the prefix, or that owns an address of it, is followed as any node.
    on_network = defaultdict(set)
    for name in stubs:
        for iface in confs[name].ifaces:
            on_network[iface.network].add(name)
    others = [n for n in order if n not in stubs]
    hanging = defaultdict(list)  # gateway -> its stubs
    for stub, gateway in stubs.items():
        hanging[gateway].append(stub)

    failures, paths = [], 0
    for prefix, owned in targets.items():
        paths += len(owned) * (len(confs) - 1)
        if prefix in inner:
            for src in order:
                for dst_name, addr in owned:
                    if src != dst_name:
                        _exact(network, src, dst_name, addr, failures)
            continue
        _follow_prefix(network, owned, others, on_network[prefix], stubs, hanging, failures)
    failures.sort(key=lambda f: (rank[f[0]], rank[f[1]], _address_rank(confs[f[1]], f[2])))
    return failures, paths


def _address_rank(conf, addr):
    return conf.addresses.index(addr)


def _exact(network, src, dst_name, addr, failures):
    trace = network.trace(src, addr)
    if not trace.delivered:
        failures.append((src, dst_name, addr, trace.failure))


def _follow_prefix(network, owned, others, near_stubs, stubs, hanging, failures):
    owners = {name for name, _ in owned}
    sample = owned[0][1]
    # Where each followed node hands the prefix on: None for a node that finishes the path
    # itself, a node name, or the failure.
    followed = list(others) + [s for s in near_stubs | owners if s in stubs]
    step = {}
    for node in followed:
        if node in owners:
            step[node] = None
            continue
        try:
            iface, hop = network.lookup(node, sample)
            step[node] = None if hop == sample else network._next_node(node, sample)
        except Undeliverable as why:
            step[node] = why
    head = {}  # node -> (the node that finishes, hops to it), or None when not vouched for

    def head_of(node):
        chain, seen, current = [], set(), node
        while True:
            if current in head:
                result = head[current]
                break
            if current not in step or isinstance(step[current], Undeliverable) or current in seen:
                result = None
                break
            if step[current] is None:
                result = (current, 0)
                break
            chain.append(current)
            seen.add(current)
            current = step[current]
        if not chain:
            head[node] = result
        for hops, visited in enumerate(reversed(chain), start=1):
            head[visited] = None if result is None else (result[0], result[1] + hops)
        return head[node]

    tails = {}  # (finishing node, address) -> hops from it to the owner, or None

    def tail(finisher, addr):
        key = (finisher, addr)
        if key not in tails:
            trace = network.trace(finisher, addr)
            tails[key] = len(trace.path) - 1 if trace.delivered and len(trace.path) <= 2 else None
        return tails[key]

    def delivers(reached, addr):
        rest = None if reached is None else tail(reached[0], addr)
        return rest is not None and reached[1] + rest < INITIAL_TTL

    def judge(src, reached):
        for dst_name, addr in owned:
            if src != dst_name and not delivers(reached, addr):
                _exact(network, src, dst_name, addr, failures)

    for node in followed:
        reached = head_of(node)
        judge(node, reached)
        stubs_here = [s for s in hanging.get(node, ()) if s not in step]
        if not stubs_here:
            continue
        # The stubs behind one gateway share its way, one hop longer: judged together, and
        # one by one only when some address is not reached.
        beyond = None if reached is None else (reached[0], reached[1] + 1)
        if not all(delivers(beyond, addr) for _, addr in owned):
            for stub in stubs_here:
                judge(stub, beyond)
    for stub, gateway in stubs.items():
        if stub not in step and gateway not in step:
            judge(stub, None)
