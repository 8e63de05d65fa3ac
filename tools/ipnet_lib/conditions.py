"""Conditions of links: rate, delay, jitter, loss, duplication, reordering and queue, written as
`key=value` words on a topology's `link` lines (and once for every link on a `defaults` line).

`ipnet gen` gives each impaired link a relay: the way into each member B becomes a channel, a
UDP endpoint of one `linkimpair --channels` process that the other members are told B lives
at, and that sends on to B's own endpoint (on a two-member link, one channel per direction). The channels go to the file `links.conditions`
beside the node files; `ipnet up` starts the one relay for all of them, `ipnet check` follows
the channels to the nodes behind them, and `ipnet draw` labels the links. A topology without
conditions writes no such file and runs no relay.
"""

import dataclasses
import re
from dataclasses import dataclass
from pathlib import Path

from . import textfile

FILE_NAME = "links.conditions"
MARK = "written by tools/ipnet gen"

# key -> (pattern of the value, what the value should be)
_NUMBER = r"(?:\d+(?:\.\d*)?|\.\d+)"
_RULES = {
    "rate": (re.compile(rf"(?:{_NUMBER}(?:kbit|mbit|gbit)|0)\Z"),
             "a number with kbit, mbit or gbit, such as 10mbit (or 0: no limit)"),
    "delay": (re.compile(r"\d+ms\Z"), "whole milliseconds up to 60000, such as 20ms"),
    "jitter": (re.compile(r"\d+ms\Z"), "whole milliseconds up to 60000, such as 2ms"),
    "loss": (re.compile(rf"{_NUMBER}%\Z"), "a percentage from 0% to 100%, such as 0.5%"),
    "dup": (re.compile(rf"{_NUMBER}%\Z"), "a percentage from 0% to 100%, such as 1%"),
    "reorder": (re.compile(rf"{_NUMBER}%\Z"), "a percentage from 0% to 100%, such as 1%"),
    "queue": (re.compile(r"\d+\Z"), "a whole number of packets from 1 to 1000000"),
}
KEYS = tuple(_RULES)
_UNITS = {"kbit": 1e3, "mbit": 1e6, "gbit": 1e9}


def _in_range(key, value):
    if key == "rate":
        if value == "0":
            return True
        bps = float(value[:-4]) * _UNITS[value[-4:]]
        return 1 <= round(bps) <= 100e9
    if key in ("delay", "jitter"):
        return int(value[:-2]) <= 60000
    if key == "queue":
        return 1 <= int(value) <= 1_000_000
    return float(value[:-1]) <= 100


def is_condition(word):
    return "=" in word


def parse_words(words):
    """({key: value}, [fault]) of condition words; a later word of the same key wins."""
    found, faults = {}, []
    for word in words:
        key, _, value = word.partition("=")
        rule = _RULES.get(key)
        if rule is None:
            faults.append(f"'{word}' is not a condition ({', '.join(k + '=' for k in KEYS)})")
        elif not rule[0].match(value) or not _in_range(key, value):
            faults.append(f"'{word}': {key} wants {rule[1]}")
        else:
            found[key] = value
    return found, faults


def text(conditions):
    """The words of conditions in the usual order, or '' for none."""
    return " ".join(f"{k}={conditions[k]}" for k in KEYS if k in conditions)


def effective(topology, link):
    """The link's conditions: the topology's defaults, overridden key by key by its own."""
    return {**topology.defaults, **link.conditions}


@dataclass(frozen=True)
class Channel:
    """The way into one member of an impaired link: every other member sends to it here."""
    link: int
    src: str  # the members that send into the channel, joined by ','
    dst: str  # the member the channel delivers to
    listen: str  # endpoint the relay binds, which the senders know dst by
    peer: str  # dst's own endpoint
    conditions: str

    @property
    def senders(self):
        return self.src.split(",")


def channels(plan):
    """Every channel of the impaired links of a Plan, relay ports counting on from the port
    after the nodes' last one. A link of n members has n channels: one queue and line in
    front of each member, shared by the others (on a two-member link, one per direction)."""
    topo = plan.topology
    ports = [i.port for ifaces in plan.by_link for i in ifaces]
    port = max(ports, default=0) + 1
    out = []
    for link in topo.links:
        words = text(effective(topo, link))
        if not words:
            continue
        members = plan.by_link[link.index]
        for dst in reversed(members):
            others = ",".join(m.node for m in members if m is not dst)
            out.append(Channel(link.index, others, dst.node,
                               f"{dst.endpoint.rsplit(':', 1)[0]}:{port}", dst.endpoint, words))
            port += 1
    if port - 1 > 65535:
        raise ValueError(f"{topo.path}: the relays of the impaired links need ports up to "
                         f"{port - 1}, beyond 65535")
    return out


def relay_endpoints(chans):
    """{(src node, dst node, link index): endpoint src sends to} for gen's neighbour lines."""
    return {(src, c.dst, c.link): c.listen for c in chans for src in c.senders}


def file_text(chans):
    lines = [f"# {MARK}: the relay channels of the impaired links (linkimpair --channels)"]
    lines += [f"channel {c.src} {c.dst} {c.listen} {c.peer} {c.conditions}" for c in chans]
    return "\n".join(lines) + "\n"


def write(out_dir, chans):
    """Writes the channel file, or removes a generated one when no link is impaired."""
    path = Path(out_dir) / FILE_NAME
    if chans:
        path.write_text(file_text(chans))
    elif path.exists() and MARK in path.read_text(errors="replace").split("\n", 1)[0]:
        path.unlink()


def _endpoint(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def read(directory):
    """[Channel] of a folder's channel file ([] when it has none); link is -1 (unknown).
    Raises ValueError naming the file and line of a line it cannot read."""
    path = Path(directory) / FILE_NAME
    if not path.exists():
        return []
    out = []
    for number, line in enumerate(textfile.read(path).splitlines(), start=1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        _, faults = parse_words(words[5:])
        if words[0] != "channel" or len(words) < 5 or faults:
            why = faults[0] if faults else "expected 'channel FROM TO LISTEN PEER CONDITION...'"
            raise ValueError(f"{path.name}:{number}: {why}")
        try:
            _endpoint(words[3]), _endpoint(words[4])
        except ValueError:
            raise ValueError(f"{path.name}:{number}: bad endpoint") from None
        # A sender may be written with its endpoint (NAME@ADDR:PORT): the name is the node.
        senders = ",".join(s.split("@", 1)[0] for s in words[1].split(","))
        out.append(Channel(-1, senders, words[2], words[3], words[4], " ".join(words[5:])))
    return out


def resolve(confs, chans):
    """Rewrites the neighbour endpoints that are relay channels into the endpoints of the
    nodes behind them, so that checks and pictures see the links as the nodes do."""
    behind = {_endpoint(c.listen): _endpoint(c.peer) for c in chans}
    for conf in confs.values():
        conf.neighbours = [dataclasses.replace(n, endpoint=behind.get(n.endpoint, n.endpoint))
                           for n in conf.neighbours]


def by_pair(chans):
    """{frozenset({a, b}): conditions text} of the links the channels impair."""
    return {frozenset((src, c.dst)): c.conditions for c in chans for src in c.senders}


def label_links(picture, chans):
    """Gives each link of a Picture the conditions its relay channels carry."""
    pairs = by_pair(chans)
    for link in picture.links:
        nodes = [e.node for e in link.ends]
        link.conditions = next((pairs[frozenset((a, b))] for a in nodes for b in nodes
                                if a != b and frozenset((a, b)) in pairs), "")
