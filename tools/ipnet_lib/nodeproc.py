"""One node process of `ipnet up`: its shell on a socket, its output collected line by line."""

import os
import re
import select
import selectors
import signal
import socket
import subprocess
import threading

from . import birdconf
from .listings import ListingQuery

PROMPTS = re.compile(r"^(?:> ?)+")


def command_line(conf, binary, log_level):
    """The node's arguments; it runs in the configuration's folder."""
    args = [str(binary), "-config", conf.path.name]
    return args + ["-log-level", log_level] if log_level else args


class OutputPump:
    """One thread that reads the output of every node: each node holds one socket to the
    console, its standard input and output both, so a network of N nodes costs the console N
    descriptors and one thread, not two pipes and a thread per node. Each line goes to the
    node's `_line`; at the end of its output the node's `_ended` runs (both on this thread)."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.lock = threading.Lock()  # over registrations made while the thread selects
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.selector.register(self.wake_r, selectors.EVENT_READ, None)
        self.pending = []
        self.thread = threading.Thread(target=self._run, name="ipnet-output", daemon=True)
        self.thread.start()

    def add(self, node):
        with self.lock:
            self.pending.append(node)
        self.wake_w.send(b"x")

    def _run(self):
        while True:
            for key, _ in self.selector.select():
                if key.data is None:
                    try:
                        self.wake_r.recv(4096)
                    except BlockingIOError:
                        pass
                    with self.lock:
                        adding, self.pending = self.pending, []
                    for node in adding:
                        self.selector.register(node.console_end, selectors.EVENT_READ, node)
                    continue
                node = key.data
                try:
                    data = node.console_end.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    node._take(data)
                else:
                    self.selector.unregister(node.console_end)
                    node._ended()


_pump = None
_pump_lock = threading.Lock()


def output_pump():
    global _pump
    with _pump_lock:
        if _pump is None:
            _pump = OutputPump()
        return _pump


class NodeProcess:
    """Starts `binary -config NAME.lnx` in the configuration's folder, standard error to
    NAME.log there. Every line of output is handed to `on_line` and, unless that returns True
    (the line answered the console's own query), appended to `lines`; when the output ends,
    the exit status is collected and `on_exit` is called. Both callbacks run on the output
    pump's thread, under `cond`, which is notified after each."""

    ended = 0  # nodes whose output has ended, counted under their `cond`: waits for many
    # nodes check it, not each node at every line
    linux = False  # a node on the Linux kernel (LinuxNodeProcess)

    def __init__(self, conf, binary, log_level, cond, on_line, on_exit, env=None):
        self._start(conf, command_line(conf, binary, log_level), conf.path.parent, cond,
                    on_line, on_exit, env)
        # The node binds its interfaces before its shell reads the first line: the answer to
        # this first `li` says it is ready, with no polling of the process.
        self._greeting = ListingQuery(len(conf.ifaces), routes=False)
        self.send("li")

    def _start(self, conf, argv, cwd, cond, on_line, on_exit, env=None, greeting=None):
        """Runs `argv` in `cwd` with its standard input and output on a socket to the console
        and standard error to NAME.log beside the configuration; `greeting` takes the lines
        that say it is ready."""
        self.conf = conf
        self.name = conf.name
        self.cond = cond
        self.lines = []
        self.status = None  # exit status once the process has ended
        self.exit_expected = False  # the operator typed `exit`
        self._partial = b""
        self._greeting = greeting  # the query whose answer says the node is ready
        self._ended_event = threading.Event()
        self._on_line, self._on_exit = on_line, on_exit
        self.console_end, node_end = socket.socketpair()
        try:
            with open(conf.path.parent / f"{self.name}.log", "wb") as log:
                # A session of its own: a Ctrl-C at the console's terminal is not meant for
                # nodes.
                self.proc = subprocess.Popen(argv, cwd=cwd, stdin=node_end, stdout=node_end,
                                             stderr=log, start_new_session=True,
                                             env={**os.environ, **env} if env else None)
        finally:
            node_end.close()
        self.pid = self.proc.pid
        self.console_end.setblocking(False)
        output_pump().add(self)

    @property
    def running(self):
        return self.status is None

    def _take(self, data):
        *whole, self._partial = (self._partial + data).split(b"\n")
        for raw in whole:
            text = raw.decode("utf-8", "replace").rstrip("\r")
            line = PROMPTS.sub("", text)  # prompts that queued messages carry
            if text and not line:
                continue
            with self.cond:
                if self._greeting is not None and self._greeting.take(line):
                    if self._greeting.done:
                        self._greeting = None
                        self.cond.notify_all()
                    continue
                if not self._on_line(self, line):  # else the line answered the console itself
                    self.lines.append(line)
                self.cond.notify_all()

    def _ended(self):
        if self._partial:
            self._take(b"\n")
        status = self.proc.wait()
        self.console_end.close()
        with self.cond:
            self.status = status
            NodeProcess.ended += 1
            self._on_exit(self)
            self.cond.notify_all()
        self._ended_event.set()

    def ready(self):
        """Every interface bound and the shell answering (call under `cond`)."""
        return self._greeting is None

    def send(self, line):
        """Types one line into the node's shell; False when the node no longer reads."""
        if line.split(" ", 1)[0] == "exit":
            self.exit_expected = True
        data = (line + "\n").encode("utf-8", "surrogateescape")
        try:
            while data:
                try:
                    data = data[self.console_end.send(data):]
                except BlockingIOError:
                    select.select([], [self.console_end], [], 1.0)
            return True
        except OSError:
            return False

    def kill(self):
        """Ends the process at once, as a crash would; the pump reports the exit."""
        self.exit_expected = True
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def close_input(self):
        try:
            self.console_end.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def signal(self, sig):
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            pass


class _LinuxGreeting:
    """The line tools/linuxnode says once its namespaces and devices are made."""
    done = False

    def take(self, line):
        if line.startswith("linuxnode: up (pid "):
            self.done = True
            return True
        return False


def linux_command_line(conf, launcher, capture=None):
    """The arguments of tools/linuxnode for a NODE.linux file; it runs in the file's folder
    and writes NODE.pid there, the handle `ipnet exec` enters by."""
    args = [str(launcher), "--config", conf.path.name, "--pidfile", f"{conf.name}.pid"]
    if conf.linux_router:
        args.append("--forward")
        if conf.speaks_rip:
            args += ["--daemon", birdconf.command(conf)]
    for iface in conf.ifaces if capture else ():  # beside the impaired links' capture
        path = capture.with_name(f"{capture.stem}-{conf.name}-{iface.name}.pcap")
        args += ["--pcap", f"{iface.name}={path}"]
    return args


class LinuxNodeProcess(NodeProcess):
    """A node on the Linux kernel: tools/linuxnode, which runs each line it is sent as a
    command line in the node's namespaces and ends every program it started when it ends."""

    linux = True

    def __init__(self, conf, launcher, cond, on_line, on_exit, env=None, capture=None):
        self._start(conf, linux_command_line(conf, launcher, capture), conf.path.parent, cond,
                    on_line, on_exit, env, greeting=_LinuxGreeting())

    def _ended(self):
        # A node killed at once (SIGKILL) leaves its handle behind: it names no node now.
        (self.conf.path.parent / f"{self.name}.pid").unlink(missing_ok=True)
        super()._ended()


def end_all(nodes, grace):
    """Gives the nodes `grace` seconds together to leave on their own (their input is closed),
    then signals those still running, SIGTERM and after as long again SIGKILL; returns once
    every one has ended and its output is read."""
    left = list(nodes)
    for sig in (None, signal.SIGTERM, signal.SIGKILL):
        if not left:
            break
        if sig is not None:
            for node in left:
                node.signal(sig)
        cond = left[0].cond
        with cond:
            left = [n for n in left if n.running]
            target = NodeProcess.ended + len(left)
            cond.wait_for(lambda: NodeProcess.ended >= target, grace)
            left = [n for n in left if n.running]
    for node in nodes:
        node.proc.wait()
        node._ended_event.wait(timeout=5)


def describe_status(status):
    if status < 0:
        return f"was killed by signal {-status} ({signal.Signals(-status).name})"
    return f"exited with status {status}"


def wait_all_ready(nodes, timeout):
    """Waits until every node is ready, one has ended, or the time is up; returns the nodes
    that ended and those still not ready (both empty when all are ready). Woken by the nodes'
    answers and ends, not by polling them."""
    if not nodes:
        return [], []
    cond = nodes[0].cond
    with cond:
        dead = [n for n in nodes if not n.running]
        ended_before = NodeProcess.ended
        first_pending = 0  # every node before it is ready; a ready node stays ready

        def settled():
            nonlocal first_pending
            while first_pending < len(nodes) and nodes[first_pending].ready():
                first_pending += 1
            return first_pending == len(nodes) or NodeProcess.ended > ended_before

        if not dead:
            cond.wait_for(settled, timeout)
        dead = [n for n in nodes if not n.running]
        return dead, [n for n in nodes if n.running and not n.ready()]
