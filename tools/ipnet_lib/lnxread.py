"""Reads node configuration files the way the node does, into what ipnet needs of them."""

import ipaddress
from dataclasses import dataclass, field
from pathlib import Path


@dataclass(frozen=True)
class Iface:
    node: str
    name: str
    addr: ipaddress.IPv4Address
    network: ipaddress.IPv4Network
    endpoint: tuple  # (host, port)

    def __str__(self):
        return f"{self.node} {self.name}"


@dataclass(frozen=True)
class Neighbour:
    addr: ipaddress.IPv4Address
    endpoint: tuple
    ifname: str
    line: int


@dataclass
class NodeConf:
    name: str
    path: Path
    ifaces: list = field(default_factory=list)
    neighbours: list = field(default_factory=list)
    # Static routes keyed by the prefix as written (host bits kept), as the node keys them.
    routes: dict = field(default_factory=dict)
    routing: str = None  # the mode of the last `routing` line ("static", "rip"), if any
    first_line: str = ""  # where ipnet gen writes the node's role

    def iface(self, name):
        return next((i for i in self.ifaces if i.name == name), None)

    @property
    def addresses(self):
        return [i.addr for i in self.ifaces]

    @property
    def endpoints(self):
        return {i.endpoint for i in self.ifaces}


class ConfigError(ValueError):
    pass


def _endpoint(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or int(port) > 65535:
        raise ConfigError(f"bad UDP endpoint '{text}'")
    return str(ipaddress.IPv4Address(host)), int(port)


def _fields(words, pattern):
    """Matches words against a pattern such as 'neighbor %s at %s via %s'."""
    expected = pattern.split()
    if len(words) < len(expected):
        raise ConfigError(f"expected '{pattern}'")
    values = []
    for want, got in zip(expected, words):
        if want == "%s":
            values.append(got)
        elif want != got:
            raise ConfigError(f"expected '{pattern}'")
    return values


def _directive(conf, keyword, words, number):
    if keyword == "interface":
        name, cidr, bind = _fields(words, "interface %s %s %s")
        iface = ipaddress.IPv4Interface(cidr)
        conf.ifaces.append(Iface(conf.name, name, iface.ip, iface.network, _endpoint(bind)))
    elif keyword == "neighbor":
        addr, bind, ifname = _fields(words, "neighbor %s at %s via %s")
        conf.neighbours.append(
            Neighbour(ipaddress.IPv4Address(addr), _endpoint(bind), ifname, number))
    elif keyword == "route":
        prefix, hop = _fields(words, "route %s via %s")
        conf.routes[ipaddress.IPv4Interface(prefix)] = ipaddress.IPv4Address(hop)
    elif keyword == "routing":
        conf.routing = words[1] if len(words) > 1 else None
    elif keyword != "rip":
        raise ConfigError(f"unrecognised directive '{keyword}'")


def read(path):
    """(NodeConf, [problem]) for one file; a node refuses a file with any problem."""
    path = Path(path)
    conf = NodeConf(name=path.stem, path=path)
    problems = []
    lines = path.read_text(errors="replace").split("\n")
    conf.first_line = lines[0]
    for number, line in enumerate(lines, start=1):
        line = line.removesuffix("\r")
        first = line.split(" ", 1)[0]
        if not first or first.startswith("#"):
            continue
        try:
            _directive(conf, first, line.split(), number)
        except ValueError as err:  # ConfigError and the address parsers' errors
            problems.append(f"{path.name}:{number}: {err}")
    return conf, problems


def read_dir(directory):
    """({node: NodeConf} sorted by name, [problem]) for every *.lnx file of a folder."""
    confs, problems = {}, []
    for path in sorted(Path(directory).glob("*.lnx")):
        conf, found = read(path)
        confs[conf.name] = conf
        problems += found
    return confs, problems
