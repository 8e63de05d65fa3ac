"""Chooses among a few layouts of the same graph the one whose lines cross least.

neato places nodes by a force model from a seeded start; some seeds settle with lines
crossing that others untangle. Trying a fixed list of seeds keeps the picture the same for the
same network while avoiding the worst tangles."""

import shlex
import subprocess

SEEDS = range(1, 9)
MAX_NODES_TRIED = 80  # beyond this, one layout: trying several would cost more than it shows


def _positions(plain):
    """({node: (x, y)}, [(tail, head)]) from graphviz's plain output."""
    nodes, edges = {}, []
    for line in plain.splitlines():
        words = shlex.split(line)
        if words[:1] == ["node"]:
            nodes[words[1]] = (float(words[2]), float(words[3]))
        elif words[:1] == ["edge"]:
            edges.append((words[1], words[2]))
    return nodes, edges


def _cross(p, q, r, s):
    def turn(a, b, c):
        value = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
        return (value > 1e-9) - (value < -1e-9)
    return turn(p, q, r) * turn(p, q, s) < 0 and turn(r, s, p) * turn(r, s, q) < 0


def crossings(plain):
    nodes, edges = _positions(plain)
    lines = [(nodes[a], nodes[b], {a, b}) for a, b in edges if a in nodes and b in nodes]
    return sum(1 for i, (p, q, ends) in enumerate(lines) for r, s, others in lines[i + 1:]
               if not ends & others and _cross(p, q, r, s))


def least_crossed(texts, dot, node_count):
    """The DOT text (of `texts`, one per seed) laid out with the fewest crossing lines."""
    if node_count > MAX_NODES_TRIED or len(texts) == 1:
        return texts[0]
    best, fewest = texts[0], None
    for text in texts:
        made = subprocess.run([dot, "-Tplain"], input=text.encode(), capture_output=True,
                              timeout=60)
        if made.returncode != 0:
            continue
        count = crossings(made.stdout.decode(errors="replace"))
        if fewest is None or count < fewest:
            best, fewest = text, count
        if fewest == 0:
            break
    return best
