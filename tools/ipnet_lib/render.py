"""Turns DOT text into an SVG or PNG file with graphviz's `dot` program."""

import os
import shutil
import subprocess
from pathlib import Path

from . import dotgraph, layout

FORMATS = {".svg": "svg", ".png": "png"}
DOT_TIMEOUT = 120


class DrawError(Exception):
    pass


def format_of(path):
    return FORMATS.get(Path(path).suffix.lower())


def write_picture(picture, path):
    """Draws a netpicture.Picture into `path`, in the seeded layout whose lines cross least."""
    seeds = layout.SEEDS if len(picture.nodes) <= layout.MAX_NODES_TRIED else layout.SEEDS[:1]
    texts = [dotgraph.text(picture, seed) for seed in seeds]
    dot = shutil.which("dot")
    chosen = layout.least_crossed(texts, dot, len(picture.nodes)) if dot else texts[0]
    write(chosen, path)


def write(dot_text, path):
    """Renders the graph into `path` (the format follows its suffix); raises DrawError."""
    fmt = format_of(path)
    if fmt is None:
        raise DrawError(f"the picture goes to FILE.svg or FILE.png, not '{path}'")
    dot = shutil.which("dot")
    if dot is None:
        raise DrawError("graphviz's dot is not installed (apt-get install graphviz)")
    try:
        made = subprocess.run([dot, f"-T{fmt}"], input=dot_text.encode(), capture_output=True,
                              timeout=DOT_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise DrawError(f"dot took more than {DOT_TIMEOUT} s")
    if made.returncode != 0 or not made.stdout:
        why = made.stderr.decode(errors="replace").strip().splitlines()
        raise DrawError(f"dot failed: {why[0] if why else f'status {made.returncode}'}")
    target = Path(path)
    # Whole or not at all: a reader never sees half a picture.
    staged = target.with_name(f".{target.name}.{os.getpid()}.tmp")
    try:
        fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)  # mode by umask
        with os.fdopen(fd, "wb") as out:
            out.write(made.stdout)
        os.replace(staged, target)
    except OSError as err:
        staged.unlink(missing_ok=True)
        raise DrawError(f"cannot write {path}: {err.strerror}")
