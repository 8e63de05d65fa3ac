"""Draws an Analysis as a time-sequence graph (PNG, SVG or PDF, by matplotlib)."""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
matplotlib.rcParams["svg.hashsalt"] = "tcpgraph"  # the same ids in every SVG of one graph
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

from .segments import endpoint_text  # noqa: E402

NEW, RESENT, ACKED, WINDOW = "#1f5fa8", "#d62728", "#2ca02c", "#e08a00"
CWND, FLIGHT = "#8c564b", "#7f7f7f"
# (flag, marker, colour) of the control segments, drawn where they sit in sequence space.
CONTROL = (("SYN", "^", "#6a3d9a"), ("FIN", "s", "#444444"), ("RST", "X", "#b00000"))


# format -> metadata that keeps out the time and version: the same capture, the same bytes
FORMATS = {"png": {"Software": None}, "svg": {"Date": None, "Creator": None},
           "pdf": {"CreationDate": None, "Creator": None, "Producer": None}}


def format_of(path):
    """The format a file name ends in, or None."""
    suffix = Path(path).suffix.lower().lstrip(".")
    return suffix if suffix in FORMATS else None


def plural(count, word):
    return f"{count} {word}{'' if count == 1 else 's'}"


def title(a):
    return (f"{endpoint_text(a.sender)} \u2192 {endpoint_text(a.receiver)}: "
            f"{a.data_bytes} bytes in {a.duration:.3f} s, "
            f"{plural(a.retransmissions, 'retransmission')}")


def _bars(ax, rows, colour, label):
    if rows:
        ax.vlines([r.time for r in rows], [r.seq for r in rows], [r.end for r in rows],
                  colors=colour, linewidth=2, label=label)
        ax.plot([r.time for r in rows], [r.end for r in rows], linestyle="none", marker="_",
                color=colour, markersize=6)


def _edge(ax, rows, key, colour, label):
    points = [(r.time, getattr(r, key)) for r in rows if getattr(r, key) is not None]
    if points:
        ax.step([p[0] for p in points], [p[1] for p in points], where="post", color=colour,
                linewidth=1.2, label=label)


def _controls(ax, rows):
    for flag, marker, colour in CONTROL:
        points = [(r.time, r.seq if r.direction == "data" else r.ack) for r in rows
                  if flag in r.flags.split("+")]
        points = [p for p in points if p[1] is not None]
        if points:
            ax.plot([p[0] for p in points], [p[1] for p in points], linestyle="none",
                    marker=marker, color=colour, markersize=8, label=flag)


def _trace(ax, trace):
    """cwnd and bytes in flight of the sender's trace, on an axis of their own at the right."""
    side = ax.twinx()
    times = [t for t, _, _ in trace]
    # A window of 0 is a trace without congestion control: only what is in flight is drawn.
    if any(c for _, c, _ in trace):
        side.step(times, [c for _, c, _ in trace], where="post", color=CWND, linewidth=1.2,
                  label="cwnd (trace)")
    side.step(times, [f for _, _, f in trace], where="post", color=FLIGHT, linewidth=1.0,
              linestyle="--", label="in flight (trace)")
    side.set_ylabel("bytes (trace)")
    side.legend(loc="lower right", fontsize=9)


def draw(a, path, trace=None):
    data = [r for r in a.rows if r.direction == "data" and r.end > r.seq]
    acks = [r for r in a.rows if r.direction == "ack"]
    fig, ax = plt.subplots(figsize=(10, 6), dpi=100)
    _bars(ax, [r for r in data if not r.retransmission], NEW, "data segment")
    _bars(ax, [r for r in data if r.retransmission], RESENT,
          f"retransmission ({a.retransmissions})")
    retrans = [r for r in data if r.retransmission]
    if retrans:
        ax.plot([r.time for r in retrans], [r.end for r in retrans], linestyle="none",
                marker="x", color=RESENT, markersize=7)
    _edge(ax, acks, "ack", ACKED, "acknowledged")
    _edge(ax, acks, "window_edge", WINDOW, "window edge")
    _controls(ax, a.rows)
    if trace:
        _trace(ax, trace)
    ax.set_title(title(a), fontsize=11)
    ax.set_xlabel("time since the first segment (s)")
    ax.set_ylabel("relative sequence number (bytes)")
    ax.ticklabel_format(axis="y", style="plain", useOffset=False)
    ax.grid(True, color="#dddddd", linewidth=0.6)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="upper left", fontsize=9)
    fig.tight_layout()
    fmt = format_of(path)
    fig.savefig(path, format=fmt, metadata=FORMATS[fmt])
    plt.close(fig)
