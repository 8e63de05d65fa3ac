"""`ipnet gen --place`: nodes spread over several machines.

A placement file has one line per machine: the machine (an IPv4 address, or a name its peers
resolve) and the nodes it runs; a node word may be a pattern ('h*' for every host named h...).
A node named on a line by itself goes there; otherwise the first line whose pattern matches it.

    10.77.0.1   h1 r1
    10.77.0.2   r2
    lab-3       h2 h3*

The word `each` instead of a file puts every node on a machine of its own, named like the node
(`kube_name`): the Kubernetes Service of that node.

A link whose members all run on one machine stays on loopback as before. An interface on a link
that leaves its machine binds the machine's address (or every local address, 0.0.0.0, when the
machine is a name), and its peers elsewhere send to that machine's address or name. Ports stay
those of the plan: unique over the whole network, so they never clash on one machine."""

import fnmatch
import ipaddress
import re
from pathlib import Path

from . import textfile
from .plan import UDP_HOST
from .topology import TopologyError

EACH = "each"
LOOPBACK = UDP_HOST
ANY = "0.0.0.0"
# The header line gen writes into a placed node's file; `ipnet check` reads it back.
MACHINE_LINE = "# on machine "
HOST_RE = re.compile(r"(?=.*[A-Za-z_-])[A-Za-z0-9_][A-Za-z0-9_.-]*\Z")
KUBE_NAME_RE = re.compile(r"[a-z]([-a-z0-9]*[a-z0-9])?\Z")


def kube_name(node):
    """A node's name as Kubernetes takes it (a DNS label): lower case, '_' as '-'."""
    return node.lower().replace("_", "-")


def is_address(machine):
    try:
        ipaddress.IPv4Address(machine)
        return True
    except ValueError:
        return False


def valid_machine(word):
    return is_address(word) or bool(HOST_RE.match(word)) and len(word) <= 253


class Placement:
    def __init__(self, machine_of):
        self.machine_of = machine_of  # node -> machine

    def local_link(self, plan, link_index):
        return len({self.machine_of[i.node] for i in plan.by_link[link_index]}) == 1

    def bind(self, plan, iface):
        """The endpoint an interface binds."""
        if self.local_link(plan, iface.link):
            return f"{LOOPBACK}:{iface.port}"
        machine = self.machine_of[iface.node]
        return f"{machine if is_address(machine) else ANY}:{iface.port}"

    def reach(self, plan, node, peer):
        """The endpoint where `node` sends to the interface `peer`."""
        if self.local_link(plan, peer.link):
            return f"{LOOPBACK}:{peer.port}"
        machine = self.machine_of[peer.node]
        if machine == self.machine_of[node] and not is_address(machine):
            return f"{LOOPBACK}:{peer.port}"
        return f"{machine}:{peer.port}"

    def header(self, node):
        return MACHINE_LINE + self.machine_of[node]


def _fault(where, text):
    return TopologyError([f"{where}: {text}"])


def each(topology):
    names = {}
    for node in topology.roles:
        name = kube_name(node)
        if not KUBE_NAME_RE.match(name) or len(name) > 63:
            raise _fault(topology.path, f"node '{node}' has no name Kubernetes takes ('{name}')")
        if name in names:
            raise _fault(topology.path, f"nodes '{names[name]}' and '{node}' are both '{name}' "
                                        "for Kubernetes")
        names[name] = node
    return Placement({node: kube_name(node) for node in topology.roles})


def parse(path, text, topology):
    """Reads a placement file against a topology; raises TopologyError listing every fault."""
    faults, exact, patterns = [], {}, []
    for number, raw in enumerate(text.splitlines(), start=1):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        machine, nodes = words[0], words[1:]
        if not valid_machine(machine):
            faults.append(f"{path}:{number}: '{machine}' is neither an IPv4 address nor a host "
                          "name")
        if not nodes:
            faults.append(f"{path}:{number}: machine '{machine}' runs no node")
        for word in nodes:
            if any(c in word for c in "*?["):
                patterns.append((word, machine, number))
            elif word not in topology.roles:
                faults.append(f"{path}:{number}: no node '{word}' in {topology.path}")
            elif word in exact:
                faults.append(f"{path}:{number}: node '{word}' is already placed on line "
                              f"{exact[word][1]}")
            else:
                exact[word] = (machine, number)
    machine_of = {}
    for node in topology.roles:
        if node in exact:
            machine_of[node] = exact[node][0]
            continue
        match = next((m for pattern, m, _ in patterns if fnmatch.fnmatchcase(node, pattern)), None)
        if match is None:
            faults.append(f"{path}: node '{node}' is on no machine")
        else:
            machine_of[node] = match
    if faults:
        raise TopologyError(faults)
    return Placement(machine_of)


def load(where, topology):
    """`each`, or the placement file at `where`."""
    if where == EACH:
        return each(topology)
    path = Path(where)
    try:
        text = textfile.read(path)
    except textfile.TextFileError as err:
        raise TopologyError([str(err)])
    return parse(path, text, topology)


def reachable_as(conf, iface):
    """The endpoints at which peers may write to `iface` of the node `conf`: what it binds,
    and, when it binds every local address or a name, the machine's or the node's name."""
    host, port = iface.endpoint
    keys = [(host, port)]
    if host == ANY:
        keys.append((LOOPBACK, port))
    if host == ANY or not is_address(host):
        names = [conf.machine] if conf.machine else []
        keys += [(name, port) for name in names + [conf.name, kube_name(conf.name)]]
    return keys
