"""Reads node configuration files the way the node does, into what ipnet needs of them."""

import functools
import ipaddress
from dataclasses import dataclass, field
from pathlib import Path

from . import placement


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
    routing: str = None  # "static", "rip" or None (no routing line); the last line wins
    originated: list = field(default_factory=list)  # networks of `rip originate prefix`
    rip_neighbours: list = field(default_factory=list)  # Neighbour per `rip advertise-to`
    rip_timers: tuple = None  # (update, timeout, garbage) seconds of `rip timers`
    first_line: str = ""  # where ipnet gen writes the node's role
    machine: str = None  # where ipnet gen --place put the node ('# on machine M')

    @property
    def speaks_rip(self):
        return self.routing == "rip"

    def iface(self, name):
        return next((i for i in self.ifaces if i.name == name), None)

    @property
    def addresses(self):
        return [i.addr for i in self.ifaces]

    @property
    def endpoints(self):
        return {i.endpoint for i in self.ifaces}


MAX_TIMER = 86400  # seconds, the longest RIP timer a node takes


class ConfigError(ValueError):
    pass


def _endpoint(text):
    """(host, port): the host an address as the node reads it, or a name it resolves."""
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or int(port) > 65535:
        raise ConfigError(f"bad UDP endpoint '{text}'")
    if placement.HOST_RE.match(host) and not host.startswith("-"):
        return host, int(port)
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


# Big networks repeat the same prefixes and next hops in every file: each text is parsed once.
_interface = functools.lru_cache(maxsize=1 << 16)(ipaddress.IPv4Interface)
_address = functools.lru_cache(maxsize=1 << 16)(ipaddress.IPv4Address)


# `tcp PROFILE [ALGORITHM]`: the algorithms each profile of the node's TCP takes.
TCP_PROFILES = {"classic": ("none", "tahoe"),
                "standard": ("none", "tahoe", "reno", "newreno", "cubic")}


def _directive(conf, keyword, words, number):
    if keyword == "interface":
        name, cidr, bind = _fields(words, "interface %s %s %s")
        iface = ipaddress.IPv4Interface(cidr)
        conf.ifaces.append(Iface(conf.name, name, iface.ip, iface.network, _endpoint(bind)))
    elif keyword == "neighbor":
        addr, bind, ifname = _fields(words, "neighbor %s at %s via %s")
        conf.neighbours.append(
            Neighbour(_address(addr), _endpoint(bind), ifname, number))
    elif keyword == "route":
        prefix, hop = _fields(words, "route %s via %s")
        conf.routes[_interface(prefix)] = _address(hop)
    elif keyword == "routing":
        if len(words) < 2 or words[1] not in ("static", "rip"):
            raise ConfigError("expected 'routing static' or 'routing rip'")
        conf.routing = words[1]
    elif keyword == "rip":
        _rip(conf, words, number)
    elif keyword == "tcp":
        if not 2 <= len(words) <= 3 or words[1] not in TCP_PROFILES or (
                len(words) == 3 and words[2] not in TCP_PROFILES[words[1]]):
            raise ConfigError("expected 'tcp classic [none|tahoe]' or "
                              "'tcp standard [none|tahoe|reno|newreno|cubic]'")
    else:
        raise ConfigError(f"unrecognised directive '{keyword}'")


def _rip(conf, words, number):
    """The three forms of `rip`; each refers to lines above it, as the node reads them."""
    command = words[1] if len(words) > 1 else None
    if command == "originate":
        prefix, = _fields(words, "rip originate prefix %s")
        network = ipaddress.IPv4Interface(prefix).network
        if not any(i.network == network for i in conf.ifaces):
            raise ConfigError(f"rip originate prefix {network}: no interface above is on it")
        conf.originated.append(network)
    elif command == "advertise-to":
        addr = ipaddress.IPv4Address(_fields(words, "rip advertise-to %s")[0])
        neighbour = next((n for n in conf.neighbours if n.addr == addr), None)
        if neighbour is None:
            raise ConfigError(f"rip advertise-to {addr}: no neighbor line above declares it")
        conf.rip_neighbours.append(Neighbour(addr, neighbour.endpoint, neighbour.ifname, number))
    elif command == "timers":
        values = _fields(words, "rip timers %s %s %s")
        if not all(v.isdigit() and 1 <= int(v) <= MAX_TIMER for v in values):
            raise ConfigError("expected 'rip timers UPDATE TIMEOUT GARBAGE' in whole seconds "
                              f"from 1 to {MAX_TIMER}")
        update, timeout, garbage = map(int, values)
        if timeout <= update:
            raise ConfigError(f"rip timers: the timeout {timeout} must be longer than the "
                              f"update interval {update}")
        conf.rip_timers = update, timeout, garbage
    else:
        raise ConfigError("expected 'rip originate prefix', 'rip advertise-to' or 'rip timers'")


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
        if line.startswith(placement.MACHINE_LINE):
            conf.machine = line[len(placement.MACHINE_LINE):].strip()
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
