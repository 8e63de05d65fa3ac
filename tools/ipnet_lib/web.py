"""`ipnet up --web [ADDRESS:]PORT`: one page that watches the running network and acts on it.

The page gets the network laid out as `ipnet draw` lays it out (`/layout`), then a stream of
Server-Sent Events (`/events`): the whole state once, then about once a second only what
changed (a node running, stopped or not answering; an interface up or down with the packets and
bytes a second it sends onto its link; a link's conditions). Actions come back as console lines
(`POST /act`), echoed as `web> LINE` and run by the console as if typed, so a session can be
replayed as a script.

Counters come from each node's status socket (IPNODE_STATUS_SOCKET): one snapshot per
connection, asked of every node at once with a deadline, so a node that does not answer is
shown as such and holds up nothing. Everything runs on one thread with an asyncio loop."""

import asyncio
import json
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from . import conditions, dotgraph, layout, netpicture

PAGE_DIR = Path(__file__).resolve().parent / "webpage"
POLL_SECONDS = 1.0
ANSWER_SECONDS = 0.8  # a node that has not answered by then is shown as not answering
MAX_ASKED_AT_ONCE = 256  # open status connections at one time
PANEL_LINES = 200
LAYOUT_SECONDS = 120  # the latest output lines of a node the page may fetch


def parse_address(text):
    """(host, port) of `[ADDRESS:]PORT`, or raises ValueError."""
    host, _, port = text.rpartition(":")
    host = host or "127.0.0.1"
    if not port.isdigit() or not 0 <= int(port) <= 65535:
        raise ValueError(f"--web wants [ADDRESS:]PORT, not '{text}'")
    return host, int(port)


def is_loopback(host):
    return host == "localhost" or host.startswith("127.")


def parse_status(text):
    """{interface: (up, rx packets, rx bytes, tx packets, tx bytes)} of a snapshot, or None
    when it is not whole."""
    ifaces = {}
    for line in text.splitlines():
        words = line.split()
        if words == ["end"]:
            return ifaces
        if len(words) == 7 and words[0] == "iface" and words[2] in ("up", "down") \
                and all(w.isdigit() for w in words[3:]):
            ifaces[words[1]] = (words[2] == "up", *map(int, words[3:]))
        else:
            return None
    return None


def _plain_positions(dot_text):
    dot = shutil.which("dot")
    if dot is None:
        return {}
    try:
        made = subprocess.run([dot, "-Tplain"], input=dot_text.encode(), capture_output=True,
                              timeout=LAYOUT_SECONDS)
    except subprocess.TimeoutExpired:
        return {}  # the nodes go on a grid
    if made.returncode != 0:
        return {}
    nodes, _ = layout._positions(made.stdout.decode(errors="replace"))
    return nodes


def layout_of(picture):
    """The page's drawing: nodes and hubs with positions (graphviz's, in points, y down) and
    links as lists of ends, in the layout `ipnet draw` chooses."""
    texts = [dotgraph.text(picture, seed) for seed in layout.SEEDS]
    dot = shutil.which("dot")
    chosen = layout.least_crossed(texts, dot, len(picture.nodes)) if dot else texts[0]
    positions = _plain_positions(chosen)
    height = max((y for _, y in positions.values()), default=0)

    def at(name, index):
        x, y = positions.get(name, (index % 40 * 1.5, index // 40 * 1.5))
        return round(x * 72, 1), round((height - y) * 72, 1)

    nodes = [{"name": n.name, "router": n.router, "xy": at(n.name, i)}
             for i, n in enumerate(picture.nodes)]
    links = []
    for i, link in enumerate(picture.links):
        entry = {"id": link.subnet, "ends": [{"node": e.node, "iface": e.ifname,
                                              "addr": e.addr} for e in link.ends],
                 "conditions": link.conditions}
        if len(link.ends) != 2:
            entry["hub"] = at(f"link {link.subnet}", len(nodes) + i)
        links.append(entry)
    return {"nodes": nodes, "links": links}


class Watcher:
    """The live state of the network and its changes."""

    def __init__(self, console, sockets):
        self.console = console
        self.sockets = sockets  # node name -> status socket path
        self.last = {}  # node name -> (monotonic time, {iface: counters})
        self.state = {}  # key -> value, as last sent
        self.conditions = {}  # relay channel endpoint -> its conditions since a change
        self.relay_seen = 0  # relay output lines read
        # What watching costs this process: CPU seconds and event bytes over all polls, and
        # the wall time of the last poll (from asking the first node to the last answer).
        self.cost = {"polls": 0, "seconds": 0.0, "events_bytes": 0, "last_poll_wall": 0.0}

    async def _ask(self, name, limit):
        """The node's snapshot, or None. Plain non-blocking sockets: a thousand a second."""
        async with limit:
            loop = asyncio.get_running_loop()
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_NONBLOCK) as sock:
                try:
                    await loop.sock_connect(sock, self.sockets[name])
                    data = b""
                    while chunk := await loop.sock_recv(sock, 65536):
                        data += chunk
                except OSError:
                    return None
        return parse_status(data.decode(errors="replace"))

    async def poll(self):
        """The state now, as {key: value}. One deadline for the whole round: who has not
        answered by then counts as not answering."""
        nodes = dict(self.console.nodes)
        limit = asyncio.Semaphore(MAX_ASKED_AT_ONCE)
        # A Linux node has no status socket: running is all the page tells of it.
        asks = {n: asyncio.ensure_future(self._ask(n, limit))
                for n, node in nodes.items() if node.running and not node.linux}
        if asks:
            await asyncio.wait(asks.values(), timeout=ANSWER_SECONDS)
        answers = {}
        for name, task in asks.items():
            if task.done() and not task.cancelled() and task.exception() is None:
                answers[name] = task.result()
            else:
                task.cancel()
        now = time.monotonic()
        state = {}
        for name, node in nodes.items():
            snapshot = answers.get(name)
            if not node.running:
                state[f"n:{name}"] = "stopped"
                self.last.pop(name, None)
            elif snapshot is None and not node.linux:
                state[f"n:{name}"] = "silent"
            else:
                state[f"n:{name}"] = "running"
            before = self.last.get(name)
            if snapshot is not None:
                self.last[name] = (now, snapshot)
            for iface in node.conf.ifaces:
                key = f"i:{name}/{iface.name}"
                if snapshot is None or iface.name not in snapshot:
                    state[key] = self.state.get(key, [True, 0, 0]) if node.running \
                        else [False, 0, 0]
                    continue
                up, _, _, txp, txb = snapshot[iface.name]
                pps = bps = 0
                if before and iface.name in before[1] and now > before[0]:
                    _, _, _, txp0, txb0 = before[1][iface.name]
                    dt = now - before[0]
                    pps, bps = round(max(0, txp - txp0) / dt), round(max(0, txb - txb0) / dt)
                state[key] = [up, pps, bps]
        relay = self.console.relay
        if relay is not None:
            self._conditions_changed(relay)
            for chan in relay.chans:
                state[f"c:{chan.src}>{chan.dst}"] = self.conditions.get(chan.listen,
                                                                        chan.conditions)
        return state

    def _conditions_changed(self, relay):
        """Takes the relay's answers to `link A B CONDITION...` (from the page or the console):
        `linkimpair: set FROM->TO LISTEN WORDS...`."""
        with relay.cond:
            new, self.relay_seen = relay.lines[self.relay_seen:], len(relay.lines)
        for line in new:
            words = line.split(" ", 4)
            if len(words) == 5 and words[:2] == ["linkimpair:", "set"]:
                self.conditions[words[3]] = words[4]

    def changes(self, state):
        changed = {k: v for k, v in state.items() if self.state.get(k) != v}
        self.state = state
        return changed


class WebPage:
    """Serves the page on its own thread until the process ends."""

    def __init__(self, console, confs, host, port, sockets):
        self.console = console
        self.confs = confs
        self.host, self.port = host, port
        self.watcher = Watcher(console, sockets)
        self.clients = set()  # asyncio.Queue of each open event stream
        self.layout_json = None
        self.ready = threading.Event()
        self.error = None
        self.loop = None

    # --- the server ------------------------------------------------------------------------
    def start(self):
        """Starts the thread; returns the bound port, or raises OSError."""
        threading.Thread(target=self._run, name="ipnet-web", daemon=True).start()
        self.ready.wait()
        if self.error:
            raise self.error
        return self.port

    def _run(self):
        from aiohttp import web  # only a run with --web needs it
        self.loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self.loop)
        app = web.Application()
        app.add_routes([web.get("/", self._index), web.get("/layout", self._layout),
                        web.get("/events", self._events), web.get("/node/{name}", self._node),
                        web.post("/act", self._act), web.get("/cost", self._cost),
                        web.static("/page", PAGE_DIR)])
        runner = web.AppRunner(app, access_log=None)
        try:
            self.loop.run_until_complete(runner.setup())
            site = web.TCPSite(runner, self.host, self.port)
            self.loop.run_until_complete(site.start())
            self.port = site._server.sockets[0].getsockname()[1]
        except OSError as err:
            self.error = err
            self.ready.set()
            return
        self.ready.set()
        # Laid out once, from the start: graphviz takes seconds on a thousand nodes.
        self.layout_json = self.loop.run_in_executor(None, self._make_layout)
        self.loop.create_task(self._watch())
        self.loop.run_forever()

    async def _watch(self):
        while True:
            started, cpu = time.monotonic(), time.process_time()
            try:
                state = await self.watcher.poll()
            except Exception as err:  # a fault here must not stop the page's updates
                print(f"ipnet: web: {err!r}", file=sys.stderr)
                state = self.watcher.state
            changed = self.watcher.changes(state)
            if changed:
                event = f"data: {json.dumps(changed, separators=(',', ':'))}\n\n".encode()
                self.watcher.cost["events_bytes"] += len(event)
                for queue in self.clients:
                    queue.put_nowait(event)
            self.watcher.cost["polls"] += 1
            self.watcher.cost["last_poll_wall"] = time.monotonic() - started
            self.watcher.cost["seconds"] += time.process_time() - cpu
            await asyncio.sleep(max(0.05, POLL_SECONDS - (time.monotonic() - started)))

    # --- handlers --------------------------------------------------------------------------
    async def _index(self, request):
        from aiohttp import web
        return web.FileResponse(PAGE_DIR / "index.html")

    async def _layout(self, request):
        from aiohttp import web
        return web.Response(text=await self.layout_json, content_type="application/json")

    def _make_layout(self):
        picture = netpicture.of_configurations(self.confs)
        if self.console.relay is not None:
            conditions.label_links(picture, self.console.relay.chans)
        return json.dumps(layout_of(picture))

    async def _events(self, request):
        from aiohttp import web
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream",
                                               "Cache-Control": "no-cache"})
        await response.prepare(request)
        queue = asyncio.Queue()
        queue.put_nowait(f"data: {json.dumps(self.watcher.state)}\n\n".encode())
        self.clients.add(queue)
        try:
            while True:
                await response.write(await queue.get())
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            self.clients.discard(queue)
        return response

    async def _node(self, request):
        """The node's latest output lines after the count `from` of lines already seen."""
        from aiohttp import web
        node = self.console.nodes.get(request.match_info["name"])
        if node is None:
            raise web.HTTPNotFound()
        start = int(request.query.get("from", "0") or 0)
        lines = node.lines
        total = len(lines)
        start = max(start, total - PANEL_LINES, 0) if start <= total else max(total - PANEL_LINES, 0)
        return web.json_response({"pid": node.pid, "running": node.running,
                                  "next": total, "lines": lines[start:total]})

    async def _act(self, request):
        from aiohttp import web
        line = (await request.text()).strip()
        if not line or "\n" in line:
            raise web.HTTPBadRequest(text="one console line")
        word = line.split(" ", 1)[0]
        if word not in ("kill", "restart", "link") and word not in self.console.nodes:
            raise web.HTTPBadRequest(text=f"'{word}' is neither a node nor kill, restart, link")
        self.console.say(f"web> {line}")
        await self.loop.run_in_executor(None, self.console.run_line, line)
        return web.Response(text="done")

    async def _cost(self, request):
        from aiohttp import web
        return web.json_response(self.watcher.cost)


def status_sockets(names):
    """A fresh folder of status socket paths, one per node (short enough for a Unix path)."""
    folder = Path(tempfile.mkdtemp(prefix="ipnet-web-"))
    return folder, {name: str(folder / f"{name}.sock") for name in names}


def start(console, confs, address, sockets):
    """Serves the page; says where, and warns when anyone beyond this machine may reach it."""
    host, port = parse_address(address)
    page = WebPage(console, confs, host, port, sockets)
    port = page.start()
    shown = f"[{host}]" if ":" in host else host
    console.say(f"ipnet: the network live at http://{shown}:{port}/")
    if not is_loopback(host):
        console.say(f"ipnet: warning: the page listens on {host}: anyone who can reach it can "
                    "drive the network")
    return page
