"""Terminals inside the Linux nodes of the page of `ipnet up --web`: each a shell that
`linuxnode --enter PID` starts in the node's namespaces (as `ipnet exec` does), on a
pseudo-terminal of its own, relayed over a WebSocket (`/pty/NAME`) to the page's xterm.js.

The socket carries the terminal's bytes as binary messages both ways; a text message
`{"resize": [COLUMNS, ROWS]}` sets the terminal's size (the shell gets SIGWINCH). A terminal
ends when its socket closes (the pseudo-terminal hangs up, and what still runs in its session
is killed), when its shell ends, or when the node ends (its PID namespace takes the shell
along); every terminal still open ends with the page's process. Nothing polls: the terminal's
output wakes the page's loop."""

import asyncio
import fcntl
import json
import os
import pty
import shutil
import signal
import struct
import subprocess
import termios
from pathlib import Path

MAX_OPEN = 32  # terminals open at once, over all Linux nodes
READ_BYTES = 65536
HELD_CHUNKS = 64  # output held for a slow page before the terminal waits for it
HANGUP_SECONDS = 2.0  # what a hung-up shell has to end before it is killed
MAX_SIZE = 1000  # columns or rows


def session_members(leader):
    """Pids of the processes of the session `leader` started (its own included)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # Fields after the command name (in parentheses, which may hold anything): state,
        # parent, process group, session.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 3 and fields[3] == str(leader):
            found.append(int(entry.name))
    return found


def set_size(fd, columns, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


class PtyHub:
    def __init__(self, loop):
        self.loop = loop
        self.open = set()  # _Terminal

    def refusal(self, node):
        """Why no terminal opens inside `node` now, as (HTTP status, text), or None."""
        if not node.linux:
            return 400, f"{node.name} is no Linux node: its terminal is its shell"
        if not node.running:
            return 409, f"{node.name} is stopped: restart it first"
        if len(self.open) >= MAX_OPEN:
            return 429, f"{MAX_OPEN} terminals are open already: close one first"
        return None

    def start(self, node):
        """A terminal inside the running Linux node, or raises OSError with why not."""
        pid = int((node.conf.path.parent / f"{node.name}.pid").read_text().strip())
        launcher = node.proc.args[0]
        terminal = _Terminal(self, node.conf.path.parent, launcher, pid)
        self.open.add(terminal)
        return terminal

    async def serve(self, ws, terminal):
        """Relays between the socket and the terminal until either ends; then ends both."""
        from aiohttp import WSMsgType
        sender = asyncio.ensure_future(terminal.relay_output(ws))
        try:
            async for msg in ws:
                if msg.type == WSMsgType.BINARY:
                    await terminal.write(msg.data)
                elif msg.type == WSMsgType.TEXT:
                    try:
                        columns, rows = json.loads(msg.data)["resize"]
                        if not all(isinstance(v, int) and 0 < v <= MAX_SIZE
                                   for v in (columns, rows)):
                            raise ValueError
                    except (ValueError, KeyError, TypeError):
                        await ws.send_str(json.dumps(
                            {"error": "the page sent a malformed message"}))
                        continue
                    terminal.resize(columns, rows)
                else:
                    break
                if terminal.master is None:
                    break
        finally:
            sender.cancel()
            await terminal.end()
        return ws

    def end_all(self):
        """Ends every terminal at once: the page's process is ending (the page's loop may
        still run on its thread, so its readers are left to die with it)."""
        for terminal in list(self.open):
            if terminal.master is not None:
                os.close(terminal.master)
                terminal.master = None
        for terminal in list(self.open):
            terminal.kill_rest()


class _Terminal:
    def __init__(self, hub, folder, launcher, pid):
        self.hub = hub
        self.master, slave = pty.openpty()
        os.set_blocking(self.master, False)
        env = {**os.environ, "TERM": "xterm-256color"}
        env.pop("TMUX", None)
        if not env.get("SHELL") and shutil.which("bash"):
            env["SHELL"] = shutil.which("bash")  # line editing, history and Tab
        try:
            # A session of its own with the pseudo-terminal as its controlling terminal: the
            # shell gets job control and Ctrl-C, and a hang-up reaches all of it. setsid(1)
            # runs in place (the child leads no process group yet), so its pid leads it.
            self.proc = subprocess.Popen(["setsid", "--ctty", str(launcher), "--enter", str(pid)],
                                         cwd=folder, stdin=slave, stdout=slave, stderr=slave,
                                         env=env, close_fds=True)
        except OSError:
            os.close(self.master)
            self.master = None
            raise
        finally:
            os.close(slave)
        self.output = asyncio.Queue()
        self.reading = True
        hub.loop.add_reader(self.master, self._readable)
        self.ended = False

    # --- output, from the terminal to the page ----------------------------------------------
    def _readable(self):
        try:
            data = os.read(self.master, READ_BYTES)
        except BlockingIOError:
            return
        except OSError:
            data = b""  # EIO: every process of the terminal has let go of it
        if not data:
            self._stop_reading()
            self.output.put_nowait(None)
            return
        self.output.put_nowait(data)
        if self.output.qsize() >= HELD_CHUNKS:
            self._stop_reading()  # the page reads slower than the shell writes

    def _stop_reading(self):
        if self.reading and self.master is not None:
            self.hub.loop.remove_reader(self.master)
        self.reading = False

    async def relay_output(self, ws):
        try:
            while True:
                data = await self.output.get()
                if data is None:
                    await ws.close()
                    return
                await ws.send_bytes(data)
                if not self.reading and self.output.empty() and self.master is not None:
                    self.reading = True
                    self.hub.loop.add_reader(self.master, self._readable)
        except (ConnectionError, RuntimeError):
            pass

    # --- input, from the page to the terminal -----------------------------------------------
    async def write(self, data):
        while data and self.master is not None:
            try:
                data = data[os.write(self.master, data):]
            except BlockingIOError:
                ready = self.hub.loop.create_future()
                self.hub.loop.add_writer(self.master, ready.set_result, None)
                try:
                    await ready
                finally:
                    if self.master is not None:
                        self.hub.loop.remove_writer(self.master)
            except OSError:
                return  # the terminal is gone: its end closes the socket

    def resize(self, columns, rows):
        if self.master is not None:
            set_size(self.master, columns, rows)

    # --- the end ----------------------------------------------------------------------------
    def hang_up(self):
        """Closes the terminal's master side: the kernel hangs up its session."""
        if self.master is not None:
            self._stop_reading()
            os.close(self.master)
            self.master = None

    def kill_rest(self):
        """Kills what of the session outlived the hang-up, and reaps its leader."""
        for pid in session_members(self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            self.proc.wait(timeout=HANGUP_SECONDS)
        except subprocess.TimeoutExpired:
            pass
        self.hub.open.discard(self)

    async def end(self):
        if self.ended:
            return
        self.ended = True
        self.hang_up()
        try:
            await self.hub.loop.run_in_executor(None, self.proc.wait, HANGUP_SECONDS)
        except subprocess.TimeoutExpired:
            pass
        await self.hub.loop.run_in_executor(None, self.kill_rest)
