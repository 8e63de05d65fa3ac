"""One node process of `ipnet up`: its shell on a pipe, its output collected line by line."""

import os
import re
import signal
import subprocess
import threading
import time

from . import procinfo

PROMPTS = re.compile(r"^(?:> ?)+")


def command_line(conf, binary, log_level):
    """The node's arguments; it runs in the configuration's folder."""
    args = [str(binary), "-config", conf.path.name]
    return args + ["-log-level", log_level] if log_level else args


class NodeProcess:
    """Starts `binary -config NAME.lnx` in the configuration's folder, standard error to
    NAME.log there. Every line of output is handed to `on_line` and, unless that returns True
    (the line answered the console's own query), appended to `lines`; when the output ends,
    the exit status is collected and `on_exit` is called. Both callbacks run on the node's
    reader thread, under `cond`, which is notified after each."""

    def __init__(self, conf, binary, log_level, cond, on_line, on_exit, env=None):
        self.conf = conf
        self.name = conf.name
        self.cond = cond
        self.lines = []
        self.status = None  # exit status once the process has ended
        self.exit_expected = False  # the operator typed `exit`
        folder = conf.path.parent
        with open(folder / f"{self.name}.log", "wb") as log:
            # A session of its own: a Ctrl-C at the console's terminal is not meant for nodes.
            self.proc = subprocess.Popen(command_line(conf, binary, log_level), cwd=folder, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=log,
                                         start_new_session=True,
                                         env={**os.environ, **env} if env else None)
        self.pid = self.proc.pid
        self._on_line, self._on_exit = on_line, on_exit
        self.reader = threading.Thread(target=self._read, name=self.name, daemon=True)
        self.reader.start()

    @property
    def running(self):
        return self.status is None

    def _read(self):
        for raw in self.proc.stdout:
            text = raw.decode("utf-8", "replace").rstrip("\r\n")
            line = PROMPTS.sub("", text)  # prompts that queued messages carry
            if text and not line:
                continue
            with self.cond:
                if not self._on_line(self, line):  # else the line answered the console itself
                    self.lines.append(line)
                self.cond.notify_all()
        status = self.proc.wait()
        with self.cond:
            self.status = status
            self._on_exit(self)
            self.cond.notify_all()

    def ready(self):
        """Every interface bound and the shell waiting for its first line."""
        if not self.conf.endpoints <= procinfo.bound_udp(self.pid):
            return False
        return procinfo.reading_stdin(self.pid) is not False

    def send(self, line):
        """Types one line into the node's shell; False when the node no longer reads."""
        if line.split(" ", 1)[0] == "exit":
            self.exit_expected = True
        try:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
            return True
        except (BrokenPipeError, ValueError):
            return False

    def kill(self):
        """Ends the process at once, as a crash would; its reader reports the exit."""
        self.exit_expected = True
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def close_input(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def end(self, grace):
        """Waits up to `grace` seconds for the node to leave on its own, then signals its pid."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                self.proc.wait(timeout=grace)
                break
            except subprocess.TimeoutExpired:
                os.kill(self.pid, sig)
        self.proc.wait()
        self.reader.join(timeout=5)


def describe_status(status):
    if status < 0:
        return f"was killed by signal {-status} ({signal.Signals(-status).name})"
    return f"exited with status {status}"


def wait_all_ready(nodes, timeout):
    """Polls until every node is ready, one has ended, or the time is up; returns the nodes
    that ended and those still not ready (both empty when all are ready)."""
    deadline = time.monotonic() + timeout
    pending = list(nodes)
    while True:
        dead = [n for n in nodes if n.proc.poll() is not None]
        pending = [n for n in pending if n not in dead and not n.ready()]
        if dead or not pending or time.monotonic() > deadline:
            return dead, pending
        time.sleep(0.02)
