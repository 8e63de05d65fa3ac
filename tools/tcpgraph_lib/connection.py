"""One direction of one TCP connection as the graph shows it: sequence numbers made relative
and unwrapped, the receiver's acknowledged and window edges in the same space, and every data
segment that re-sends bytes already sent counted as a retransmission."""

from collections import defaultdict
from dataclasses import dataclass, field

from .segments import ACK, FIN, RST, SYN

SPACE = 1 << 32
HALF = 1 << 31


class Unwrapper:
    """Sequence numbers relative to `base`, continued across the 2^32 wrap: each value is
    placed within half the space of the one before it."""

    def __init__(self, base):
        self.base = base
        self.last = None

    def __call__(self, value):
        rel = (value - self.base) % SPACE
        if self.last is None:
            self.last = rel - SPACE if rel >= HALF else rel
        else:
            self.last += (rel - self.last + HALF) % SPACE - HALF
        return self.last


def conversations(segments):
    """{(endpoint, endpoint) sorted: [segments]} in order of first appearance."""
    found = defaultdict(list)
    for s in segments:
        found[tuple(sorted((s.src, s.dst)))].append(s)
    return found


def busiest(convs):
    """(sender, receiver) of the direction that carried the most payload bytes; the first
    direction seen wins a tie, so a capture of handshakes only still picks one."""
    best, most = None, -1
    for segs in convs.values():
        carried = defaultdict(int)
        for s in segs:
            carried[(s.src, s.dst)] += s.length
        for direction, count in carried.items():
            if count > most:
                best, most = direction, count
    return best


@dataclass
class Row:
    """One segment as drawn: a data segment of the sender, or an acknowledgement of the
    receiver (its edges; seq/end stay None)."""
    time: float
    direction: str  # "data" (sender to receiver) or "ack"
    flags: str
    seq: int = None
    end: int = None
    ack: int = None
    window_edge: int = None
    retransmission: bool = False


@dataclass
class Analysis:
    sender: tuple
    receiver: tuple
    rows: list = field(default_factory=list)
    data_bytes: int = 0  # the span of the stream that data segments cover
    data_segments: int = 0
    retransmissions: int = 0
    start: float = 0.0
    duration: float = 0.0


def _window_shift(segs, sender, receiver):
    """The receiver's window scale when both SYNs offered the option, else 0 (RFC 7323); a
    capture that starts after the handshake cannot know it."""
    offered = {s.src: s.wscale for s in segs if s.has(SYN)}
    if offered.get(sender) is not None and offered.get(receiver) is not None:
        return offered[receiver]
    return 0


def analyse(segs, sender, receiver):
    """The graph of the bytes `sender` sent to `receiver`, from the connection's segments."""
    result = Analysis(sender, receiver)
    if not segs:
        return result
    result.start = segs[0].time
    result.duration = segs[-1].time - segs[0].time
    first = next((s for s in segs if s.src == sender), None)
    # Relative to the sender's first sequence number seen: 0 is its SYN, or the first byte
    # the capture shows when it begins mid-connection.
    base = first.seq if first else next((s.ack for s in segs if s.has(ACK)), 0)
    seq_of, ack_of = Unwrapper(base), Unwrapper(base)
    shift = _window_shift(segs, sender, receiver)
    sent_up_to = None  # end of the highest byte sent so far
    low = high = None  # the span of the stream the data segments cover
    for s in segs:
        t = s.time - result.start
        if s.src == sender:
            start = seq_of(s.seq)
            end = start + s.length
            row = Row(t, "data", s.flag_text, start, end)
            if s.length:
                result.data_segments += 1
                row.retransmission = sent_up_to is not None and start < sent_up_to
                result.retransmissions += row.retransmission
                low = start if low is None else min(low, start)
                high = end if high is None else max(high, end)
            if s.length or s.flags & (SYN | FIN):
                top = end + (1 if s.has(SYN) else 0)
                sent_up_to = top if sent_up_to is None else max(sent_up_to, top)
            result.rows.append(row)
        elif s.has(ACK) or s.has(RST) or s.has(SYN):
            row = Row(t, "ack", s.flag_text)
            if s.has(ACK):
                row.ack = ack_of(s.ack)
                scale = 0 if s.has(SYN) else shift
                row.window_edge = row.ack + (s.window << scale)
            result.rows.append(row)
    result.data_bytes = high - low if low is not None else 0
    return result
