"""`ipnet exec DIR NODE [-- COMMAND...]`: a command, or a shell, inside a Linux node of a running
network, from any terminal. The node's tools/linuxnode wrote the pid of the first process of its
namespaces to DIR/NODE.pid; `linuxnode --enter` joins them and runs the command as the user."""

import os
import sys
from pathlib import Path


def _pid(directory, node):
    """The pid to enter NODE by, or exits with why not."""
    folder = Path(directory)
    if not (folder / f"{node}.linux").is_file():
        known = sorted(p.stem for p in folder.glob("*.linux"))
        listed = f" (Linux nodes there: {' '.join(known)})" if known else " (it has none)"
        sys.exit(f"ipnet exec: {node} is no Linux node of {folder}{listed}")
    try:
        pid = int((folder / f"{node}.pid").read_text().strip())
        os.kill(pid, 0)
    except (OSError, ValueError):
        sys.exit(f"ipnet exec: {node} of {folder} is not running (start it with "
                 f"'tools/ipnet up {folder}')")
    return pid


def run(args):
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    pid = _pid(args.dir, args.node)
    launcher = Path(args.node_program).parent / "linuxnode"
    if not os.access(launcher, os.X_OK):
        sys.exit(f"ipnet exec: no program {launcher} to enter {args.node} with; build it first "
                 f"(cmake --build build)")
    # The terminal goes to the command: nothing of ipnet stays between them.
    os.execv(launcher, [str(launcher), "--enter", str(pid), *command])
