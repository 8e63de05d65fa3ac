"""Reads node configuration files the way the node does, into what ipnet needs of them."""

import functools
import ipaddress
import os
import stat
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


@dataclass(frozen=True)
class Outside:
    """`# outside ENDPOINT [to ENDPOINT] WHAT...`: a neighbour endpoint that no node of the
    folder binds, on purpose (a daemon, the kernel through tunlink); with `to`, a relay that
    hands what it gets to that endpoint."""
    endpoint: tuple
    to: tuple  # or None
    what: str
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
    outside: dict = field(default_factory=dict)  # endpoint -> Outside, of '# outside' lines
    tcp_profile: str = None  # of the `tcp` line, if any; the last line wins

    @property
    def linux(self):
        """A node on the Linux kernel (NODE.linux, run by tools/linuxnode)."""
        return self.path.suffix == ".linux"

    @property
    def linux_router(self):
        return self.linux and "(linux router)" in self.first_line

    @property
    def speaks_rip(self):
        return self.routing == "rip"

    @property
    def opens_standard_tcp(self):
        """Whether the node's own TCP connections open in the standard profile (TTL 64), as
        the kernel's of a Linux node do; a node without a tcp line opens classic ones."""
        return self.linux or self.tcp_profile == "standard"

    def iface(self, name):
        return next((i for i in self.ifaces if i.name == name), None)

    @property
    def addresses(self):
        return [i.addr for i in self.ifaces]

    @property
    def endpoints(self):
        return {i.endpoint for i in self.ifaces}


MAX_TIMER = 86400  # seconds, the longest RIP timer a node takes
MAX_LINE = 65536  # bytes: a line this long or longer ends the node's reading
OUTSIDE_LINE = "# outside "
_BLANKS = " \t\n\v\f\r"


class ConfigError(ValueError):
    pass


# --- values, with the reasons the node gives ----------------------------------------------
def _decimal(text, largest):
    """The node's numbers: 1 to 5 digits, no leading zero, at most `largest`; or None."""
    if not 0 < len(text) <= 5 or not all("0" <= c <= "9" for c in text):
        return None
    if len(text) > 1 and text[0] == "0":
        return None
    value = int(text)
    return value if value <= largest else None


@functools.lru_cache(maxsize=1 << 16)
def _address(text):
    """An IPv4 address in dotted-quad form."""
    parts = text.split(".")
    if ":" not in text and len(parts) == 4:
        values = [_decimal(p, 255) for p in parts]
        if None not in values:
            return ipaddress.IPv4Address(".".join(parts))
    if ":" in text and "%" not in text:
        try:
            ipaddress.IPv6Address(text)
        except ValueError:
            pass
        else:
            raise ConfigError(f"{text} is an IPv6 address; the network carries IPv4 only")
    raise ConfigError(f'ParseAddr("{text}"): unable to parse IP')


@functools.lru_cache(maxsize=1 << 16)
def _prefix(text):
    """An IPv4Interface (the address as written) of `a.b.c.d/n`."""
    address, slash, bits = text.rpartition("/")
    if not slash:
        raise ConfigError(f'netip.ParsePrefix("{text}"): no \'/\'')
    try:
        addr = _address(address)
    except ConfigError as err:
        raise ConfigError(f'netip.ParsePrefix("{text}"): {err}') from None
    length = _decimal(bits, 32)
    if length is None:
        raise ConfigError(f'netip.ParsePrefix("{text}"): bad bits after slash: "{bits}"')
    return ipaddress.IPv4Interface(f"{addr}/{length}")


@functools.lru_cache(maxsize=1 << 16)
def _named_endpoint(text):
    host, colon, port = text.rpartition(":")
    if (not colon or not 0 < len(host) <= 253 or not port.isascii() or not port.isdigit()
            or int(port) > 65535 or not placement.HOST_RE.match(host)
            or host[0] in ".-"):
        return None
    return host, int(port)


@functools.lru_cache(maxsize=1 << 16)
def _endpoint(text):
    """(host, port): the host an address as the node reads it, or a name it resolves."""
    host, colon, port = text.rpartition(":")
    if colon:
        number = _decimal(port, 65535)
        if number is not None:
            try:
                return str(_address(host)), number
            except ConfigError:
                pass
    named = _named_endpoint(text)
    if named:
        return named
    if not colon:
        raise ConfigError(f'invalid ip:port "{text}", not an ip:port')
    if _decimal(port, 65535) is None:
        raise ConfigError(f'invalid port "{port}" parsing "{text}"')
    _address(host)  # raises its reason
    raise ConfigError(f'ParseAddr("{host}"): unable to parse IP')


@functools.lru_cache(maxsize=None)
def _pattern(pattern):
    elements = pattern.split(" ")
    return (len(elements), [(i, e) for i, e in enumerate(elements) if e != "%s"],
            [i for i, e in enumerate(elements) if e == "%s"])


def _scan(line, pattern):
    """The node's formatted scan of a whole line: literal words as written, each `%s` a run
    of non-blanks, each space one or more blanks; text after the last field is ignored."""
    count, literals, fields_at = _pattern(pattern)
    if line.isprintable():  # spaces are its only blanks: its words are what the scan sees
        words = line.split()
        if len(words) >= count:
            for i, literal in literals:
                if words[i] != literal:
                    break
            else:
                return [words[i] for i in fields_at]
    return _scan_exactly(line, pattern)


def _scan_exactly(line, pattern):
    """_scan, character by character, to find where and why a line does not fit."""
    pos, fields = 0, []
    for index, element in enumerate(pattern.split(" ")):
        if index:
            if pos < len(line) and line[pos] not in _BLANKS:
                raise ConfigError("expected space in input to match format")
            while pos < len(line) and line[pos] in _BLANKS:
                pos += 1
        if element == "%s":
            end = pos
            while end < len(line) and line[end] not in _BLANKS:
                end += 1
            if end == pos:
                raise ConfigError("unexpected EOF")
            fields.append(line[pos:end])
            pos = end
            continue
        for char in element:
            if pos >= len(line):
                raise ConfigError("unexpected EOF")
            if line[pos] != char:
                raise ConfigError("input does not match format")
            pos += 1
    return fields


def shown(text):
    """Text as a message may carry it: bytes that could drive a terminal as \\xNN."""
    return "".join(c if c == "\t" or (" " <= c and c != "\x7f") else f"\\x{ord(c):02x}"
                   for c in text)


# --- directives ---------------------------------------------------------------------------
def _interface(conf, line, number):
    name, cidr, bind = _scan(line, "interface %s %s %s")
    iface = _prefix(cidr)
    conf.ifaces.append(Iface(conf.name, name, iface.ip, iface.network, _endpoint(bind)))


def _neighbour(conf, line, number):
    addr, bind, ifname = _scan(line, "neighbor %s at %s via %s")
    conf.neighbours.append(Neighbour(_address(addr), _endpoint(bind), ifname, number))


def _route(conf, line, number):
    prefix, hop = _scan(line, "route %s via %s")
    conf.routes[_prefix(prefix)] = _address(hop)


def _routing(conf, line, number):
    words = line.split(" ")
    if len(words) < 2:
        raise ConfigError("routing directive must have format:  routing <type>")
    if words[1] not in ("static", "rip"):
        raise ConfigError(f"Invalid routing type:  {words[1]}")
    conf.routing = words[1]


def _rip(conf, line, number):
    """The three forms of `rip`; each refers to lines above it, as the node reads them."""
    words = line.split(" ")
    if len(words) < 2:
        raise ConfigError("Usage:  rip [cmd] ...")
    if words[1] == "originate":
        if len(words) < 4 or words[2] != "prefix":
            raise ConfigError("Usage:  rip originate prefix <prefix>")
        network = _prefix(words[3]).network
        if not any(i.network == network for i in conf.ifaces):
            raise ConfigError(f"No matching prefix {network} in config")
        conf.originated.append(network)
    elif words[1] == "advertise-to":
        if len(words) < 3:
            raise ConfigError("Usage:  rip advertise-to <neighbor IP>")
        addr = _address(words[2])
        neighbour = next((n for n in conf.neighbours if n.addr == addr), None)
        if neighbour is None:
            raise ConfigError(f"RIP neighbor {addr} is not a neighbor IP")
        conf.rip_neighbours.append(Neighbour(addr, neighbour.endpoint, neighbour.ifname, number))
    elif words[1] == "timers":
        if len(words) < 5:
            raise ConfigError("Usage:  rip timers <update> <timeout> <garbage>")
        values = []
        for word in words[2:5]:
            if not (word.isascii() and word.isdigit() and 1 <= int(word) <= MAX_TIMER):
                raise ConfigError(f"Invalid RIP timer:  {word}")
            values.append(int(word))
        update, timeout, garbage = values
        if timeout <= update:
            raise ConfigError(f"RIP timeout {timeout} must be longer than the update interval "
                              f"{update}")
        conf.rip_timers = update, timeout, garbage
    else:
        raise ConfigError(f"Unrecognized RIP command {words[1]}")


# `tcp PROFILE [ALGORITHM]`: the algorithms each profile of the node's TCP takes.
TCP_PROFILES = {"classic": ("none", "tahoe"),
                "standard": ("none", "tahoe", "reno", "newreno", "cubic")}


def _tcp(conf, line, number):
    words = line.split(" ")
    if not 2 <= len(words) <= 3:
        raise ConfigError("tcp directive must have format:  tcp <profile> [<algorithm>]")
    if words[1] not in TCP_PROFILES:
        raise ConfigError(f"Invalid tcp profile:  {words[1]}")
    if len(words) == 3 and words[2] not in TCP_PROFILES[words[1]]:
        if words[2] not in TCP_PROFILES["standard"]:
            raise ConfigError(f"Invalid congestion control:  {words[2]}")
        raise ConfigError(f"Congestion control {words[2]} needs the standard profile")
    conf.tcp_profile = words[1]


_DIRECTIVES = {"interface": _interface, "neighbor": _neighbour, "routing": _routing,
               "route": _route, "rip": _rip, "tcp": _tcp}


def _comment(conf, line, number):
    """What ipnet reads of the comments it writes: `# on machine M` and `# outside ...`."""
    if line.startswith(placement.MACHINE_LINE):
        conf.machine = line[len(placement.MACHINE_LINE):].strip()
    elif line.startswith(OUTSIDE_LINE):
        words = line[len(OUTSIDE_LINE):].split()
        try:
            endpoint = _endpoint(words[0]) if words else None
            to = _endpoint(words[2]) if words[1:3] and words[1] == "to" else None
        except ConfigError:
            return  # an ordinary comment that begins with the word
        if endpoint:
            what = " ".join(words[3 if to else 1:])
            conf.outside[endpoint] = Outside(endpoint, to, what, number)


def _lines(data):
    """(number, line or None when it is too long) of a file's bytes, split as the node does."""
    if len(data) < MAX_LINE:  # no line can be too long: decoded at once
        lines = data.decode("utf-8", "replace").split("\n")
        if lines and not lines[-1]:
            lines.pop()
        for number, line in enumerate(lines, start=1):
            yield number, line.removesuffix("\r")
        return
    lines = data.split(b"\n")
    if lines and not lines[-1]:
        lines.pop()
    for number, raw in enumerate(lines, start=1):
        if len(raw) >= MAX_LINE:
            yield number, None
        else:
            yield number, raw.removesuffix(b"\r").decode("utf-8", "replace")


def _open_fault(path):
    """What the node says of a *.lnx that is no regular file it can read."""
    try:
        mode = os.stat(path).st_mode
    except OSError as err:
        return f"{path.name}: Unable to open file ({err.strerror})"
    if stat.S_ISDIR(mode):
        return f"{path.name}: Unable to read file (it is a directory)"
    return f"{path.name}: not a regular file"  # a pipe or a device: not opened, it may block


def read(path):
    """(NodeConf, [problem]) for one file. A node refuses a file at its first bad line, with
    the message given as the problem: 'FILE: Parse error on line N:  REASON'. The lines after
    it are still read, so that the checks of the network see them. A file that cannot be read
    gives no NodeConf (None)."""
    path = Path(path)
    conf = NodeConf(name=path.stem, path=path)
    fault = _open_fault(path) if not path.is_file() else None
    if fault:
        return None, [fault]
    try:
        data = path.read_bytes()
    except OSError as err:
        return None, [f"{path.name}: Unable to read file ({err.strerror})"]
    refusal = None
    for number, line in _lines(data):
        if number == 1:
            conf.first_line = line or ""
        if line is None:
            refusal = refusal or (number, "line too long")
            continue
        first = line.split(" ", 1)[0]
        if not first or first.startswith("#"):
            _comment(conf, line, number)
            continue
        try:
            directive = _DIRECTIVES.get(first)
            if directive is None:
                raise ConfigError(f"Unrecognized token {first}")
            directive(conf, line, number)
        except ValueError as err:  # ConfigError, and ipaddress's own for odd values
            refusal = refusal or (number, str(err))
    if refusal:
        number, reason = refusal
        return conf, [f"{path.name}: Parse error on line {number}:  {shown(reason)}"]
    return conf, []


def read_dir(directory):
    """({node: NodeConf} sorted by name, [problem]) for every *.lnx file of a folder and every
    *.linux file (a node on the Linux kernel)."""
    confs, problems = {}, []
    try:
        paths = list(Path(directory).glob("*.lnx")) + list(Path(directory).glob("*.linux"))
    except OSError as err:
        return {}, [f"{directory}: cannot read: {err.strerror}"]
    for path in sorted(paths, key=lambda p: (p.stem, p.suffix)):
        if path.stem in confs:
            problems.append(f"{path.name}: {confs[path.stem].path.name} already names node "
                            f"{path.stem}")
            continue
        conf, found = read(path)
        if conf is not None:
            confs[conf.name] = conf
        problems += found
    return confs, problems
