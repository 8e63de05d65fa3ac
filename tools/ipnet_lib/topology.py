"""The topology file: which nodes exist, whether each is a host or a router, and the links.

One directive per line, '#' starts a comment:

    host NAME...            declares hosts
    router NAME...          declares routers
    linux host NAME...      declares hosts whose IP stack is the Linux kernel's, where any
    linux router NAME...    program runs (see docs/linux-nodes.md); the same for routers
    ospf NAME...            Linux routers that speak OSPF among themselves (with --routing
                            rip, their domain and RIP's are redistributed into each other)
    link NAME NAME [NAME...] [KEY=VALUE...]
                            one link (one subnet) joining two or more nodes, with its
                            conditions (rate=10mbit delay=20ms jitter=2ms loss=0.5% dup=1%
                            reorder=1% queue=50; see conditions.py)
    defaults KEY=VALUE...   conditions of every link, once; a link's own words win
    outside NAME [WHAT...]  a declared node that is no ipnode (a daemon, the kernel through
                            tunlink): it keeps its place in the plan, gets no file, and the
                            files of its neighbours say that it is outside the folder
    line, ring, grid, tree, fattree, random ...
                            a whole group of routers and links (see shapes.py)

Nodes may be declared before or after the links that name them. Every fault is collected with
its line number, so one run reports all of them.
"""

import re
from dataclasses import dataclass, field

from . import conditions as link_conditions
from . import shapes

MAX_LINKS = 65536  # link k is 10.(k mod 256).(k div 256).0/24

# Words of the ipnet console; a node may not be called like one of them.
CONSOLE_WORDS = frozenset({"all", "nodes", "wait", "expect", "kill", "restart", "link", "draw",
                           "record", "help", "quit"})
NAME_RE = re.compile(r"[A-Za-z][A-Za-z0-9_-]*\Z")


@dataclass
class Link:
    index: int
    members: list
    line: int
    conditions: dict = field(default_factory=dict)  # key -> value text, the link's own


@dataclass
class Topology:
    path: str
    roles: dict = field(default_factory=dict)  # name -> "host" or "router", in declaration order
    linux: set = field(default_factory=set)  # the nodes that run on the Linux kernel
    ospf: set = field(default_factory=set)  # the Linux routers that speak OSPF
    declared_on: dict = field(default_factory=dict)  # node name -> line number
    links: list = field(default_factory=list)
    defaults: dict = field(default_factory=dict)  # conditions of every link
    defaults_line: int = 0
    outside: dict = field(default_factory=dict)  # node name -> (what it is, line number)

    def is_router(self, name):
        return self.roles[name] == "router"

    def role_text(self, name):
        """'host', 'router', 'linux host' or 'linux router'."""
        return f"linux {self.roles[name]}" if name in self.linux else self.roles[name]


class TopologyError(Exception):
    """Every fault of one topology file, each already written as 'FILE:LINE: what'."""

    def __init__(self, messages):
        super().__init__("\n".join(messages))
        self.messages = messages


def _strip_comment(line):
    return line.split("#", 1)[0].split()


def _name_fault(name):
    if not NAME_RE.match(name):
        return f"bad node name '{name}' (letters, digits, '_' and '-', starting with a letter)"
    if name in CONSOLE_WORDS:
        return f"node name '{name}' is a console word"
    return None


def _declare(topo, number, name, role, fault, linux=False):
    problem = _name_fault(name)
    if problem:
        fault(number, problem)
    elif name in topo.roles:
        fault(number, f"node '{name}' is already declared on line {topo.declared_on[name]}")
    else:
        topo.roles[name] = role
        topo.declared_on[name] = number
        if linux:
            topo.linux.add(name)


def _add_shape(topo, number, directive, words, pending_links, fault):
    """Declares the routers and hosts of a shape line and queues its links."""
    if words and not NAME_RE.match(words[0]):
        fault(number, f"bad group name '{words[0]}' (letters, digits, '_' and '-', starting "
                      f"with a letter)")
        return
    try:
        routers, hosts, links = shapes.expand(directive, words)
    except shapes.ShapeError as err:
        fault(number, f"{directive}: {err}")
        return
    linux_hosts = shapes.linux_hosts(words)
    for role, names in (("router", routers), ("host", hosts)):
        for name in names:
            _declare(topo, number, name, role, fault, linux=role == "host" and linux_hosts)
    pending_links += [(number, members, {}) for members in links]


def parse(path, text):
    """Reads a topology; raises TopologyError listing every fault."""
    topo = Topology(path=str(path))
    faults = []
    pending_links = []
    pending_outside = []
    pending_ospf = []

    def fault(number, message):
        faults.append((number, message))

    for number, raw in enumerate(text.splitlines(), start=1):
        words = _strip_comment(raw)
        if not words:
            continue
        directive, names = words[0], words[1:]
        if directive in ("host", "router"):
            if not names:
                fault(number, f"'{directive}' needs at least one node name")
            for name in names:
                _declare(topo, number, name, directive, fault)
        elif directive == "linux":
            if not names or names[0] not in ("host", "router"):
                fault(number, "expected 'linux host NAME...' or 'linux router NAME...'")
                continue
            if len(names) < 2:
                fault(number, f"'linux {names[0]}' needs at least one node name")
            for name in names[1:]:
                _declare(topo, number, name, names[0], fault, linux=True)
        elif directive == "ospf":
            if not names:
                fault(number, "'ospf' needs at least one Linux router")
            pending_ospf += [(number, name) for name in names]
        elif directive == "link":
            words = [w for w in names if link_conditions.is_condition(w)]
            names = [n for n in names if not link_conditions.is_condition(n)]
            found, problems = link_conditions.parse_words(words)
            for problem in problems:
                fault(number, problem)
            pending_links.append((number, names, found))
        elif directive == "defaults":
            found, problems = link_conditions.parse_words(names)
            if topo.defaults_line:
                fault(number, f"defaults are already set on line {topo.defaults_line}")
            elif not names:
                fault(number, "'defaults' needs conditions such as rate=10mbit delay=20ms")
            elif not problems:
                topo.defaults, topo.defaults_line = found, number
            for problem in problems:
                fault(number, problem)
        elif directive == "outside":
            if not names:
                fault(number, "'outside' needs a node name (and what it is)")
            else:
                pending_outside.append((number, names[0], " ".join(names[1:])))
        elif directive in shapes.SHAPES:
            _add_shape(topo, number, directive, names, pending_links, fault)
        else:
            fault(number, f"unknown directive '{directive}' (host, router, link, defaults, "
                          f"outside, {', '.join(shapes.SHAPES)})")

    for number, names, found in pending_links:
        unknown = [n for n in names if n not in topo.roles]
        repeated = sorted({n for n in names if names.count(n) > 1})
        if unknown:
            fault(number, "link names undeclared node(s): " + ", ".join(unknown))
        elif repeated:
            fault(number, "link names a node more than once: " + ", ".join(repeated))
        elif len(names) < 2:
            fault(number, "a link joins at least two nodes")
        else:
            topo.links.append(Link(index=len(topo.links), members=names, line=number,
                                   conditions=found))

    for number, name, what in pending_outside:
        if name not in topo.roles:
            fault(number, f"outside names undeclared node '{name}'")
        else:
            topo.outside[name] = (what, number)
    for number, name in pending_ospf:
        if name in topo.linux and topo.is_router(name):
            topo.ospf.add(name)
        else:
            fault(number, f"ospf names '{name}', which is no linux router")

    named = {n for _, names, _ in pending_links for n in names}
    for name in topo.roles:
        if name not in named:
            fault(topo.declared_on[name], f"node '{name}' has no link")
    if len(topo.links) > MAX_LINKS:
        fault(topo.links[MAX_LINKS].line,
              f"at most {MAX_LINKS} links (subnets 10.0.0.0/24 to 10.255.255.0/24)")
    for link in topo.links:
        if len(link.members) > 254:
            fault(link.line, "a link has at most 254 members")
    if faults:
        faults.sort(key=lambda f: f[0])
        raise TopologyError([f"{path}:{number}: {message}" for number, message in faults])
    if not topo.roles:
        raise TopologyError([f"{path}: no nodes declared"])
    return topo
