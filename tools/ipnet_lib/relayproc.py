"""The one `linkimpair --channels` process of `ipnet up` that carries every impaired link: its
commands on a pipe, its answers collected line by line, standard error in linkimpair.log."""

import subprocess
import threading

from . import conditions

READY_TIMEOUT = 20.0
ANSWER_TIMEOUT = 5.0


class RelayProcess:
    def __init__(self, binary, directory, chans, capture=None, seed=None):
        self.chans = chans
        self.cond = threading.Condition()
        self.lines = []
        self.ended = False
        with open(directory / "linkimpair.log", "wb") as log:
            self.proc = subprocess.Popen(
                [str(binary), "--channels", conditions.FILE_NAME]
                + (["--pcap", str(capture)] if capture else [])
                + (["--seed", str(seed)] if seed is not None else []), cwd=directory,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                start_new_session=True)
        self.reader = threading.Thread(target=self._read, name="linkimpair", daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def _wait_line(self, start, wanted, timeout):
        """Index of the first line from `start` on that holds `wanted`, or None."""
        def found():
            return next((i for i in range(start, len(self.lines)) if wanted in self.lines[i]),
                        None)
        with self.cond:
            self.cond.wait_for(lambda: found() is not None or self.ended, timeout=timeout)
            return found()

    def wait_ready(self):
        return self._wait_line(0, "linkimpair: relaying", READY_TIMEOUT) is not None

    def ask(self, commands, last_answer, count=1):
        """Sends command lines; returns the answer lines up to the `count`-th that holds
        `last_answer`, or None when they do not come."""
        with self.cond:
            start = len(self.lines)
        try:
            self.proc.stdin.write("".join(c + "\n" for c in commands).encode())
            self.proc.stdin.flush()
        except OSError:
            return None
        at = start
        for _ in range(count):
            end = self._wait_line(at, last_answer, ANSWER_TIMEOUT)
            if end is None:
                return None
            at = end + 1
        with self.cond:
            return self.lines[start:at]

    def channels_between(self, a, b):
        return [c for c in self.chans
                if (c.dst == a and b in c.senders) or (c.dst == b and a in c.senders)]

    def stop(self, grace):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=grace)
