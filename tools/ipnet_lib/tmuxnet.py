"""`ipnet up --tmux` and `ipnet down`: a tmux session named after the folder, one window per
node running its shell on the window's terminal (standard error to NODE.log)."""

import re
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

from . import procinfo
from .nodeproc import command_line, linux_command_line


def session_name(directory):
    # tmux reserves '.' and ':' in targets.
    return re.sub(r"[^A-Za-z0-9_-]", "_", Path(directory).resolve().name)


def _tmux(*args):
    return subprocess.run(["tmux", *args], capture_output=True, text=True)


def _exists(session):
    return _tmux("has-session", "-t", f"={session}").returncode == 0


def running(directory):
    """Whether the folder's tmux session exists."""
    return shutil.which("tmux") is not None and _exists(session_name(directory))


def _node_command(conf, binary, log_level):
    if conf.linux:  # a shell inside the node, which ends with it
        args = shlex.join(linux_command_line(conf, binary.parent / "linuxnode") + ["--shell"])
    else:
        args = shlex.join(command_line(conf, binary, log_level))
    return f"exec {args} 2>{shlex.quote(conf.name + '.log')}"


def _pane_pids(session):
    """{window name: pid of the process in it}."""
    listing = _tmux("list-panes", "-s", "-t", f"={session}", "-F", "#{window_name} #{pane_pid}")
    if listing.returncode != 0:
        return {}
    return {name: int(pid) for name, pid in map(str.split, listing.stdout.splitlines())}


def _started(conf, pid):
    """A node has bound its endpoints; a Linux node (whose sockets its own network namespace
    does not list) has written its handle once its devices are up."""
    if conf.linux:
        return (conf.path.parent / f"{conf.name}.pid").exists()
    return conf.endpoints <= procinfo.bound_udp(pid)


def _wait_bound(session, confs, timeout):
    """Names of the nodes that have not bound all their endpoints by the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        pids = _pane_pids(session)
        missing = [name for name, conf in confs.items()
                   if name not in pids or not _started(conf, pids[name])]
        if not missing or time.monotonic() > deadline:
            return missing
        time.sleep(0.05)


def _have_tmux():
    if shutil.which("tmux"):
        return True
    print("ipnet: tmux is not installed (apt-get install tmux)", file=sys.stderr)
    return False


def up(directory, confs, binary, log_level, timeout):
    if not _have_tmux():
        return 2
    session = session_name(directory)
    if _exists(session):
        print(f"ipnet: tmux session '{session}' already exists; end it with "
              f"tools/ipnet down {directory}", file=sys.stderr)
        return 1
    folder = str(Path(directory).resolve())
    for index, (name, conf) in enumerate(confs.items()):
        command = _node_command(conf, binary, log_level)
        if index == 0:
            made = _tmux("new-session", "-d", "-s", session, "-n", name, "-c", folder, command)
        else:
            made = _tmux("new-window", "-d", "-t", f"={session}:", "-n", name, "-c", folder,
                         command)
        if made.returncode != 0:
            print(f"ipnet: tmux: {made.stderr.strip()}", file=sys.stderr)
            _tmux("kill-session", "-t", f"={session}")
            return 1
    missing = _wait_bound(session, confs, timeout)
    if missing:
        print(f"ipnet: not started: {' '.join(missing)} (see their .log files in {directory})",
              file=sys.stderr)
        _tmux("kill-session", "-t", f"={session}")
        return 1
    print(f"ipnet: tmux session '{session}' runs {len(confs)} nodes, one window each "
          f"({' '.join(confs)})")
    print(f"  attach:  tmux attach -t {session}   (Ctrl-b n/p: next/previous window, "
          f"Ctrl-b d: detach)")
    print(f"  stop:    tools/ipnet down {directory}")
    return 0


def down(directory):
    if not _have_tmux():
        return 2
    session = session_name(directory)
    if not _exists(session):
        print(f"ipnet: no tmux session '{session}'", file=sys.stderr)
        return 1
    _tmux("kill-session", "-t", f"={session}")
    print(f"ipnet: tmux session '{session}' ended")
    return 0
