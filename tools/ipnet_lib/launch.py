"""`ipnet up`: starts one node per configuration file of a folder and drives them."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from . import conditions, lnxread, placement, shell, textfile, tmuxnet, web
from .console import Console
from .nodeproc import LinuxNodeProcess, NodeProcess, describe_status, end_all, wait_all_ready
from .relayproc import RelayProcess

START_TIMEOUT = 20.0  # and START_PER_NODE more for every node
START_PER_NODE = 0.25  # a bound for a start that fails; a node takes about 0.01 s
STOP_GRACE = 3.0
STARTERS = 4  # threads that start nodes at once while `up` starts: each start waits for its
# process to load the program, so a few overlap those waits on two or more cores


def _configurations(directory):
    confs, problems = lnxread.read_dir(directory)
    for problem in problems:
        print(f"ipnet: {problem}", file=sys.stderr)
    if not confs:
        print(f"ipnet: no *.lnx files in {directory}", file=sys.stderr)
    return confs if confs and not problems else None


def _why_not_started(node, lines=5):
    """The endpoints the node cannot bind and why, and the end of the node's log."""
    reasons = [f"{host}:{port}: {why}" for host, port in sorted(node.conf.endpoints)
               if (why := _bind_fault(host, port))]
    try:
        log = (node.conf.path.parent / f"{node.name}.log").read_text(errors="replace")
        reasons += log.splitlines()[-lines:]
    except OSError:
        pass
    return "".join(f"\n    {reason}" for reason in reasons)


def _bind_fault(host, port):
    """Why the endpoint cannot be bound now ("Address already in use", "Cannot assign
    requested address", ...), or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.bind((host, port))
            return None
        except OSError as err:
            return err.strerror or str(err)


def _processes_in(directory):
    """Pids of the processes whose working directory is the folder: nodes that ipnet or a
    user started there."""
    folder = str(Path(directory).resolve())
    pids = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and entry.name != str(os.getpid()):
            try:
                if os.readlink(entry / "cwd") == folder:
                    pids.append(int(entry.name))
            except OSError:
                pass
    return sorted(pids)


def _cannot_bind(directory, confs, shown=5):
    """Says why the nodes could not start, before any is started and any NODE.log is touched
    (those of a network that already runs there stay as they are); False when every endpoint
    can be bound."""
    blocked = [(iface, why) for conf in confs.values() for iface in conf.ifaces
               if (why := _bind_fault(*iface.endpoint))]
    if not blocked:
        return False
    print(f"ipnet: nothing started: {len(blocked)} endpoint(s) of {directory} cannot be bound",
          file=sys.stderr)
    for iface, why in blocked[:shown]:
        host, port = iface.endpoint
        print(f"    {host}:{port} of {iface}: {why}", file=sys.stderr)
    if len(blocked) > shown:
        print(f"    and {len(blocked) - shown} more", file=sys.stderr)
    here = _processes_in(directory)
    if here:
        print(f"    processes run in {directory} (pids {' '.join(map(str, here))}): is its "
              "network up already?", file=sys.stderr)
    return True


def _on_machine(directory, confs, machine):
    """The configurations of the nodes `ipnet gen --place` put on the machine, or None."""
    machines = sorted({c.machine for c in confs.values() if c.machine})
    if not machines:
        print(f"ipnet: {directory} is not placed on machines (no '{placement.MACHINE_LINE}...' "
              "lines; see ipnet gen --place)", file=sys.stderr)
        return None
    mine = {name: conf for name, conf in confs.items() if conf.machine == machine}
    if not mine:
        print(f"ipnet: no node of {directory} is placed on {machine} (machines: "
              f"{' '.join(machines)})", file=sys.stderr)
        return None
    return mine


def _stop(console, nodes):
    with console.cond:
        console.watching = False
    for node in nodes.values():
        node.close_input()  # a node leaves its shell at the end of its input
    end_all(list(nodes.values()), STOP_GRACE)
    if console.relay is not None:
        console.relay.stop(STOP_GRACE)


def _start_relay(args, console):
    """Starts the relay of the impaired links, if the folder has any; False if it fails."""
    try:
        chans = conditions.read(args.dir)
    except ValueError as err:
        console.say(f"ipnet: {err}")
        return False
    if not chans:
        return True
    binary = Path(args.node).parent / "linkimpair"
    if not os.access(binary, os.X_OK):
        console.say(f"ipnet: no relay program at {binary} for the impaired links; build it "
                    f"first (cmake --build build)")
        return False
    capture = Path(args.capture).resolve() if getattr(args, "capture", None) else None
    console.relay = RelayProcess(binary, Path(args.dir), chans, capture,
                                 getattr(args, "seed", None))
    if not console.relay.wait_ready():
        log = Path(args.dir) / "linkimpair.log"
        console.say(f"ipnet: the relay of the impaired links did not start; see {log}")
        return False
    return True


def launcher(args):
    return Path(args.node).parent / "linuxnode"


def _start_node(args, console, conf, env):
    """The process of one node: the node program, or tools/linuxnode for a NODE.linux."""
    if conf.linux:
        capture = Path(args.capture).resolve() if getattr(args, "capture", None) else None
        return LinuxNodeProcess(conf, launcher(args), console.cond, console.on_line,
                                console.on_exit, env=env, capture=capture)
    return NodeProcess(conf, args.node, args.log_level, console.cond, console.on_line,
                       console.on_exit, env=env)


def linux_refusal(args, confs):
    """One line saying why the Linux nodes of `confs` cannot run here, or None when they can
    (or there are none)."""
    linux = [name for name, conf in confs.items() if conf.linux]
    if not linux:
        return None
    which = f"{linux[0]}" + (f" (and {len(linux) - 1} more Linux nodes)" if len(linux) > 1
                             else "")
    binary = launcher(args)
    daemons = [name for name, conf in confs.items() if conf.linux_router and conf.speaks_rip]
    if daemons and shutil.which("bird") is None:
        return (f"ipnet: {daemons[0]} cannot start: it speaks RIP through BIRD, which is not "
                f"installed (Debian package bird2)")
    if not os.access(binary, os.X_OK):
        return f"ipnet: {which} cannot start: no {binary}; build it first (cmake --build build)"
    try:
        check = subprocess.run([str(binary), "--check"], capture_output=True, text=True,
                               timeout=START_TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"ipnet: {which} cannot start: {binary} --check did not answer"
    if check.returncode != 0:
        reason = (check.stderr.strip().splitlines() or ["unknown reason"])[-1]
        return f"ipnet: {which} cannot run on the Linux kernel here: {reason}"
    return None


def _restarter(args, console, env_of):
    """Starts a stopped node again from its configuration, as `up` started it."""
    def restart(name):
        old = console.nodes[name]
        with console.cond:
            console.cursor[name] = 0
        node = _start_node(args, console, old.conf, env_of(name))
        console.nodes[name] = node
        dead, pending = wait_all_ready([node], START_TIMEOUT)
        if dead or pending:
            console.say(f"ipnet: {name} did not start again:{_why_not_started(node)}")
        else:
            console.say(f"ipnet: {name} started again (pid {node.pid})")
    return restart


def _run(args, confs):
    cond = threading.Condition()
    console = Console({}, cond, script_mode=bool(args.script))
    try:
        script = read_script(args.script)
    except textfile.TextFileError as err:
        print(f"ipnet: {err}", file=sys.stderr)
        return 2
    nodes = console.nodes
    folder, sockets = web.status_sockets(confs) if args.web else (None, {})

    def env_of(name):
        return {"IPNODE_STATUS_SOCKET": sockets[name]} if name in sockets else None

    console.restarter = _restarter(args, console, env_of)
    try:
        if not _start_relay(args, console):
            return 1
        def start(name):
            return _start_node(args, console, confs[name], env_of(name))

        with ThreadPoolExecutor(STARTERS, thread_name_prefix="ipnet-start") as pool:
            for name, node in zip(confs, pool.map(start, confs)):
                nodes[name] = node
        start_timeout = START_TIMEOUT + START_PER_NODE * len(nodes)
        dead, pending = wait_all_ready(list(nodes.values()), start_timeout)
        for node in dead:
            console.say(f"ipnet: {node.name} {describe_status(node.proc.returncode)} "
                        f"while starting:{_why_not_started(node)}")
        if pending and not dead:
            console.say(f"ipnet: not ready within {start_timeout:g} s: "
                        + " ".join(n.name for n in pending))
        if dead or pending:
            return 1
        with cond:
            console.watching = True
            for node in nodes.values():
                if not node.running:  # ended between the readiness check and now
                    console.on_exit(node)
        on = f" on machine {args.machine}" if getattr(args, "machine", None) else ""
        console.say(f"ipnet: {len(nodes)} nodes up in {args.dir}{on} (standard error in "
                    f"{args.dir}/NODE.log)")
        if console.relay is not None:
            console.say(f"ipnet: {len(console.relay.chans)} relay channels of impaired links "
                        f"(log in {args.dir}/linkimpair.log)")
        if args.web:
            try:
                web.start(console, confs, args.web, sockets)
            except OSError as err:
                console.say(f"ipnet: cannot serve the page on {args.web}: {err.strerror}")
                return 1
        drive(console, script, "kill NODE, restart NODE, link A B [CONDITION...], ",
              Path(args.dir))
    except KeyboardInterrupt:
        console.say("ipnet: interrupted")
    finally:
        _stop(console, nodes)
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)
    return console.verdict()


def drive(console, script, extra_words="", history_dir=None):
    """Runs the console on a script, or on standard input after saying what it takes: with
    line editing and a history kept in history_dir when it is a terminal."""
    if script is not None:
        console.run(script)
        return
    console.say("ipnet: type NODE COMMAND, all COMMAND, nodes, wait SECONDS, expect NODE TEXT, "
                f"{extra_words}draw FILE, record FILE, help, quit")
    if sys.stdin.isatty() and sys.stdout.isatty():
        console.terminal = shell.Terminal(history_dir, console.words)
        lines = console.terminal.lines()
        try:
            console.run(lines)
        finally:
            lines.close()  # saves the history
            console.terminal = None
    else:
        console.run(shell.piped_lines(sys.stdin))


def read_script(path):
    """The lines of a --script file, or None without one; bytes that are not UTF-8 reach the
    nodes unchanged, as typed ones do."""
    if not path:
        return None
    try:
        data = Path(path).read_bytes()
    except OSError as err:
        raise textfile.TextFileError(f"cannot read {path}: {err.strerror}") from None
    return data.decode("utf-8", "surrogateescape").splitlines()


def _terminate(signum, frame):
    raise KeyboardInterrupt


def up(args):
    directory = Path(args.dir)
    confs = _configurations(directory)
    if confs is None:
        return 2
    if getattr(args, "machine", None):
        confs = _on_machine(directory, confs, args.machine)
        if confs is None:
            return 2
    binary = Path(args.node)
    if not (binary.is_file() and os.access(binary, os.X_OK)):
        print(f"ipnet: no node program at {binary}; build it first (cmake --build build)",
              file=sys.stderr)
        return 2
    args.node = binary.resolve()
    refusal = linux_refusal(args, confs)
    if refusal:
        print(refusal, file=sys.stderr)
        return 2
    # A tmux session of the folder says so itself.
    if not (args.tmux and tmuxnet.running(directory)) and _cannot_bind(directory, confs):
        return 1
    if args.tmux:
        if (directory / conditions.FILE_NAME).exists():
            print(f"ipnet: --tmux does not start the relay of impaired links "
                  f"({directory / conditions.FILE_NAME}); run the console instead",
                  file=sys.stderr)
            return 2
        if args.script or args.web:
            print("ipnet: --script and --web run the console, not tmux; choose one",
                  file=sys.stderr)
            return 2
        return tmuxnet.up(directory, confs, args.node, args.log_level, START_TIMEOUT)
    if args.web:
        try:
            web.parse_address(args.web)
        except ValueError as err:
            print(f"ipnet: {err}", file=sys.stderr)
            return 2
    signal.signal(signal.SIGTERM, _terminate)
    return _run(args, confs)
