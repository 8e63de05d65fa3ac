"""The node shells of the page of `ipnet up --web`: every panel and terminal the page opens on a
node is a WebSocket (`/shell/NAME`) on the same shell the console types into.

The socket sends what the node prints from the moment it opened, each command the page typed
(`> lr`) just before the lines it prints, and the page's errors; it takes lines to type. The
lines come from the node's own list (`NodeProcess.lines`): one thread waits on the console's
condition, which the output pump notifies after every line, and hands each burst to the page's
loop; nothing polls. A node started again is a new process with lines of its own: the socket
says so and goes on with them."""

import asyncio
import json
import threading
import time

BURST_SECONDS = 0.05  # lines that arrive within this go out as one message
BACKLOG_LINES = 200  # the most lines the page fetches before a panel's start at a time


class ShellHub:
    def __init__(self, console, loop):
        self.console = console
        self.loop = loop
        self.subscribers = {}  # node name -> set of _Subscriber
        self.echoes = {}  # node name -> (NodeProcess, [(line count when typed, text)])
        self.marks = {}  # node name -> (NodeProcess, line count, running) last handed on
        self.poked = False
        self.thread = None

    # --- the watching thread -----------------------------------------------------------------
    def _changed(self):
        if self.poked:
            return True
        for name in self.subscribers:
            node = self.console.nodes.get(name)
            if node is not None and self.marks.get(name) != (node, len(node.lines), node.running):
                return True
        return False

    def _watch(self):
        cond = self.console.cond
        while True:
            with cond:
                cond.wait_for(self._changed)
                self.poked = False
                for name in list(self.subscribers):
                    node = self.console.nodes.get(name)
                    if node is not None:
                        self.marks[name] = (node, len(node.lines), node.running)
            self.loop.call_soon_threadsafe(self._flush_all)
            time.sleep(BURST_SECONDS)

    def _poke(self):
        with self.console.cond:
            self.poked = True
            self.console.cond.notify_all()

    # --- on the page's loop ------------------------------------------------------------------
    def echo(self, name, text):
        """Records a line the page typed into the node, shown before what it prints."""
        node = self.console.nodes[name]
        held = self.echoes.get(name)
        if held is None or held[0] is not node:
            held = self.echoes[name] = (node, [])
        held[1].append((len(node.lines), text))
        self._poke()

    def _flush_all(self):
        for subs in self.subscribers.values():
            for sub in list(subs):
                sub.flush(self)

    async def serve(self, ws, name, run_line):
        """Feeds one open socket until the page closes it; `run_line(name, line)` types a line
        and returns the reason it was refused, or None."""
        from aiohttp import WSMsgType
        if self.thread is None:
            self.thread = threading.Thread(target=self._watch, name="ipnet-web-shell",
                                           daemon=True)
            self.thread.start()
        sub = _Subscriber(ws, self.console.nodes[name], name)
        await ws.send_str(json.dumps({"start": sub.seen, "running": sub.node.running}))
        self.subscribers.setdefault(name, set()).add(sub)
        self._poke()
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    break
                try:
                    line = str(json.loads(msg.data)["line"])
                except (ValueError, KeyError, TypeError):
                    sub.send({"out": [["x", "the page sent a malformed message"]]})
                    continue
                refused = await run_line(name, line)
                if refused:
                    sub.send({"out": [["x", refused]]})
        finally:
            sub.sender.cancel()
            self.subscribers.get(name, set()).discard(sub)
            if not self.subscribers.get(name):
                self.subscribers.pop(name, None)
        return ws


class _Subscriber:
    def __init__(self, ws, node, name):
        self.ws, self.node, self.name = ws, node, name
        self.seen = len(node.lines)  # a panel starts from when it was opened
        self.echoed = None  # index of the next echo to send, once known
        self.running = node.running
        self.sending = asyncio.Queue()
        self.sender = asyncio.ensure_future(self._send_all())

    async def _send_all(self):
        try:
            while True:
                await self.ws.send_str(await self.sending.get())
        except (ConnectionError, RuntimeError, asyncio.CancelledError):
            pass

    def send(self, message):
        if not self.ws.closed:
            self.sending.put_nowait(json.dumps(message, separators=(",", ":")))

    def flush(self, hub):
        node = hub.console.nodes.get(self.name)
        if node is None:
            return
        message = {}
        if node is not self.node:
            self.node, self.seen, self.echoed = node, 0, None
            message["restarted"] = True
        lines, total = node.lines, len(node.lines)
        held = hub.echoes.get(self.name)
        echoes = held[1] if held and held[0] is node else []
        if self.echoed is None:  # echoes typed before this socket opened are not shown
            self.echoed = sum(1 for at, _ in echoes if at < self.seen)
        out = []
        while self.echoed < len(echoes) and echoes[self.echoed][0] <= total:
            at, text = echoes[self.echoed]
            out += [["o", line] for line in lines[self.seen:max(self.seen, at)]]
            out.append(["e", f"> {text}"])
            self.seen = max(self.seen, at)
            self.echoed += 1
        out += [["o", line] for line in lines[self.seen:total]]
        self.seen = total
        if out:
            message["out"] = out
        if node.running != self.running:
            self.running = message["running"] = node.running
        if message:
            self.send(message)
