"""`ipnet up --web [ADDRESS:]PORT`: one page that watches the running network and acts on it.

The page gets the network laid out as `ipnet draw` lays it out (`/layout`), then a stream of
Server-Sent Events (`/events`): the whole state once, then about once a second only what
changed (a node running, stopped or not answering; an interface up or down with the packets and
bytes a second it sends onto its link; a node's connections; a link's conditions). Actions come
back as console lines (`POST /act`, and a node's panels and terminals over `/shell/NODE`, see
webshell.py), echoed as `web> LINE` and run by the console as if typed, so a session replays as
a script (`/script`). A link can be captured (`/capture/LINK`, see webcapture.py).

Only the user who started the network drives it: the console prints the page's address with a
token drawn at random, the page keeps it in a cookie of its own port (SameSite=Strict, so a
request another site makes carries none), and every request must carry it; the Host a request
names must be this machine's (no DNS rebinding), and a request that says it comes from another
origin or site is refused even with the cookie. The page's actions read and write files only
inside the network's folder.

Counters come from each node's status socket (IPNODE_STATUS_SOCKET): one snapshot per
connection, asked of every node at once with a deadline, so a node that does not answer is
shown as such and holds up nothing. Everything runs on one thread with an asyncio loop."""

import asyncio
import atexit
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
from .webgate import Gate, is_wildcard, outside_folder
from .webcapture import Captures
from .webshell import BACKLOG_LINES, ShellHub
from . import xtermbundle

PAGE_DIR = Path(__file__).resolve().parent / "webpage"
POLL_SECONDS = 1.0
ANSWER_SECONDS = 0.8  # a node that has not answered by then is shown as not answering
MAX_ASKED_AT_ONCE = 256  # open status connections at one time
ANSWER_WAIT_SECONDS = 0.5  # the most the page's next line waits for the last one's answer
QUIET_SECONDS = 0.05
PANEL_LINES = 200  # the latest output lines of a node the page may fetch
LAYOUT_SECONDS = 120


def parse_address(text):
    """(host, port) of `[ADDRESS:]PORT`, or raises ValueError."""
    host, _, port = text.rpartition(":")
    host = host or "127.0.0.1"
    if not port.isdigit() or not 0 <= int(port) <= 65535:
        raise ValueError(f"--web wants [ADDRESS:]PORT, not '{text}'")
    return host, int(port)


def is_loopback(host):
    return host == "localhost" or host.startswith("127.") or host == "::1"


def parse_status(text):
    """(interfaces, sockets) of a snapshot, or None when it is not whole. Interfaces:
    {name: (up, rx packets, rx bytes, tx packets, tx bytes)}; sockets: {sid: (local, remote,
    state, bytes acknowledged, bytes received, cwnd, srtt in microseconds, resends)}."""
    ifaces, sockets = {}, {}
    for line in text.splitlines():
        words = line.split()
        if words == ["end"]:
            return ifaces, sockets
        # A node of this version adds the count of cut datagrams dropped; one before it not.
        if len(words) in (7, 8) and words[0] == "iface" and words[2] in ("up", "down") \
                and all(w.isdigit() for w in words[3:]):
            ifaces[words[1]] = (words[2] == "up", *map(int, words[3:7]))
        elif len(words) == 10 and words[0] == "sock" and words[1].isdigit() \
                and all(w.isdigit() for w in words[5:]):
            sockets[int(words[1])] = (words[2], words[3], words[4], *map(int, words[5:]))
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

    nodes = [{"name": n.name, "router": n.router, "xy": at(n.name, i),
              "kind": getattr(n, "kind", None) or ("router" if n.router else "host")}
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
        self.last = {}  # node name -> (monotonic time, (interfaces, sockets)) of parse_status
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
            ifaces, sockets = snapshot if snapshot is not None else (None, None)
            dt = now - before[0] if before else 0
            for iface in node.conf.ifaces:
                key = f"i:{name}/{iface.name}"
                if ifaces is None or iface.name not in ifaces:
                    state[key] = self.state.get(key, [True, 0, 0]) if node.running \
                        else [False, 0, 0]
                    continue
                up, _, _, txp, txb = ifaces[iface.name]
                pps = bps = 0
                if before and iface.name in before[1][0] and dt > 0:
                    _, _, _, txp0, txb0 = before[1][0][iface.name]
                    pps, bps = round(max(0, txp - txp0) / dt), round(max(0, txb - txb0) / dt)
                state[key] = [up, pps, bps]
            key = f"s:{name}"
            if sockets is None:
                if node.running and key in self.state:
                    state[key] = self.state[key]
                elif key in self.state:
                    state[key] = []
                continue
            rows = []
            for sid, (local, remote, status, sent, got, cwnd, srtt, resends) in \
                    sorted(sockets.items()):
                old = before[1][1].get(sid) if before else None
                same = old is not None and old[:2] == (local, remote) and dt > 0
                rows.append([sid, local, remote, status, sent, got,
                             round(max(0, sent - old[3]) / dt) if same else 0,
                             round(max(0, got - old[4]) / dt) if same else 0,
                             cwnd, round(srtt / 1000, 1), resends])
            if rows or key in self.state:
                state[key] = rows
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
        self.gate = Gate(host, port)
        self.session = []  # (monotonic time, line) of every action the page ran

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

        @web.middleware
        async def guard(request, handler):
            return await self._guard(request, handler)
        app = web.Application(middlewares=[guard])
        app.add_routes([web.get("/", self._index), web.get("/layout", self._layout),
                        web.get("/events", self._events), web.get("/node/{name}", self._node),
                        web.get("/shell/{name}", self._shell), web.post("/act", self._act),
                        web.get("/cost", self._cost), web.get("/script", self._script),
                        web.get("/favicon.ico", self._favicon),
                        web.post("/capture/{link:\\d+}/{what:start|stop}", self._capture),
                        web.get("/capture/{link:\\d+}", self._capture_state),
                        web.get("/capture/{link:\\d+}.pcap", self._capture_file),
                        web.get("/xterm/xterm.js", self._xterm_js),
                        web.get("/xterm/xterm.css", self._xterm_css),
                        web.static("/page", PAGE_DIR)])
        runner = web.AppRunner(app, access_log=None)
        try:
            self.loop.run_until_complete(runner.setup())
            site = web.TCPSite(runner, self.host, self.port)
            self.loop.run_until_complete(site.start())
            self.port = self.gate.port = site._server.sockets[0].getsockname()[1]
        except OSError as err:
            self.error = err
            self.ready.set()
            return
        self.ready.set()
        self.shells = ShellHub(self.console, self.loop)
        self.captures = Captures()
        atexit.register(self.captures.close)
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
    async def _guard(self, request, handler):
        """Every request passes the gate first; every answer forbids framing and referrers."""
        from aiohttp import web
        refused = self.gate.check(request.method, request.path, request.headers,
                                  request.cookies, request.query)
        if refused is not None:
            self.gate.refused += 1
            status, why = refused
            response = web.Response(status=status, text=f"ipnet: {why}\n")
        else:
            try:
                response = await handler(request)
            except web.HTTPException as err:
                response = err
        response.headers["X-Frame-Options"] = "DENY"
        response.headers["Referrer-Policy"] = "no-referrer"
        response.headers["X-Content-Type-Options"] = "nosniff"
        response.headers["Content-Security-Policy"] = (
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "frame-ancestors 'none'; form-action 'self'")
        return response

    async def _index(self, request):
        from aiohttp import web
        response = web.FileResponse(PAGE_DIR / "index.html")
        response.set_cookie(self.gate.cookie, self.gate.token, httponly=True, samesite="Strict",
                            path="/")
        return response

    async def _layout(self, request):
        from aiohttp import web
        return web.Response(text=await self.layout_json, content_type="application/json")

    def _make_layout(self):
        picture = netpicture.of_configurations(self.confs)
        if self.console.relay is not None:
            conditions.label_links(picture, self.console.relay.chans)
        drawn = layout_of(picture)
        # Each link's UDP endpoints, by the index the page knows it by: what its captures take.
        self.link_ends = [[self._endpoint(e["node"], e["iface"]) for e in link["ends"]]
                          for link in drawn["links"]]
        return json.dumps(drawn)

    def _endpoint(self, node, iface):
        return next(i.endpoint for i in self.confs[node].ifaces if i.name == iface)

    def _link_index(self, request):
        from aiohttp import web
        index = int(request.match_info["link"])
        if not 0 <= index < len(getattr(self, "link_ends", [])):
            raise web.HTTPNotFound(text="no such link")
        return index

    async def _capture(self, request):
        from aiohttp import web
        index = self._link_index(request)
        if request.match_info["what"] == "start":
            refused = await self.captures.start(index, self.link_ends[index])
        else:
            refused = await self.captures.stop(index)
        if refused:
            return web.Response(status=400, text=refused)
        return web.json_response(self.captures.state(index))

    async def _capture_state(self, request):
        from aiohttp import web
        return web.json_response(self.captures.state(self._link_index(request)))

    async def _capture_file(self, request):
        from aiohttp import web
        index = self._link_index(request)
        data = await self.loop.run_in_executor(None, self.captures.pcap, index)
        if data is None:
            raise web.HTTPNotFound(text="this link has not been captured")
        return web.Response(body=data, content_type="application/vnd.tcpdump.pcap", headers={
            "Content-Disposition": f'attachment; filename="link-{index}.pcap"'})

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
        """The node's latest output lines after the count `from` of lines already seen, or
        (`before`) the lines just before a count, for a panel's earlier output."""
        from aiohttp import web
        node = self.console.nodes.get(request.match_info["name"])
        if node is None:
            raise web.HTTPNotFound(text="no such node")
        counts = {}
        for key in ("from", "before"):
            text = request.query.get(key, "")
            if text and not text.isdigit():
                raise web.HTTPBadRequest(text=f"{key} wants a count of lines, not '{text}'")
            counts[key] = int(text) if text else None
        lines = node.lines
        total = len(lines)
        if counts["before"] is not None:
            end = min(counts["before"], total)
            start = max(0, end - BACKLOG_LINES)
            return web.json_response({"first": start, "lines": lines[start:end]})
        start = counts["from"] or 0
        start = max(start, total - PANEL_LINES, 0) if start <= total else max(total - PANEL_LINES, 0)
        return web.json_response({"pid": node.pid, "running": node.running,
                                  "next": total, "lines": lines[start:total]})

    def refusal(self, line):
        """Why the page may not run this console line, or None."""
        if not line or "\n" in line or "\r" in line:
            return "one console line, please"
        word, _, rest = line.partition(" ")
        rest = rest.strip(" ")
        nodes = self.console.nodes
        if word in nodes:
            if not rest:
                return f"nothing to type into {word}"
            if not nodes[word].running:
                return f"{word} is stopped: restart it first"
            name = outside_folder(rest, nodes[word].conf.path.parent)
            if name is not None:
                return (f"the page reads and writes files only in the network's folder, "
                        f"not '{name}'")
            return None
        if word in ("kill", "restart"):
            node = nodes.get(rest)
            if node is None:
                return f"usage: {word} NODE"
            if word == "kill" and not node.running:
                return f"{rest} is not running"
            if word == "restart" and node.running:
                return f"{rest} is running; kill it first"
            return None
        if word == "link":
            words = rest.split()
            relay = self.console.relay
            if len(words) < 2 or relay is None or not relay.channels_between(*words[:2]):
                return "no impaired link between those nodes"
            _, faults = conditions.parse_words(words[2:])
            return "; ".join(faults) if faults else None
        return f"'{word}' is neither a node nor kill, restart, link"

    async def run_line(self, line):
        """Runs a line of the page as the console would, echoed; the refusal, or None."""
        line = line.strip(" ")
        refused = self.refusal(line)
        if refused:
            return refused
        word, _, rest = line.partition(" ")
        self.session.append((time.monotonic(), line))
        self.console.say(f"web> {line}")
        if word in self.console.nodes:
            self.shells.echo(word, rest.strip(" "))
        node = self.console.nodes.get(word)
        before = len(node.lines) if node else 0
        await self.loop.run_in_executor(None, self.console.run_line, line)
        if node is not None:
            await self._answered(node, before)
        return None

    async def _answered(self, node, before):
        """Waits, briefly, until the node has answered a line and gone quiet, so that the
        echo of the page's next line follows this one's answer."""
        deadline = time.monotonic() + ANSWER_WAIT_SECONDS
        seen = before
        while time.monotonic() < deadline and node.running:
            await asyncio.sleep(QUIET_SECONDS)
            if len(node.lines) > before and len(node.lines) == seen:
                return
            seen = len(node.lines)

    async def _act(self, request):
        from aiohttp import web
        try:
            line = (await request.read()).decode()
        except UnicodeDecodeError:
            return web.Response(status=400, text="a console line is UTF-8 text")
        refused = await self.run_line(line)
        if refused:
            status = 403 if "network's folder" in refused else 400
            return web.Response(status=status, text=refused)
        return web.Response(text="done")

    async def _shell(self, request):
        from aiohttp import web
        name = request.match_info["name"]
        if name not in self.console.nodes:
            raise web.HTTPNotFound(text="no such node")
        ws = web.WebSocketResponse(heartbeat=30, max_msg_size=1 << 16)
        await ws.prepare(request)
        return await self.shells.serve(ws, name, lambda node, line: self.run_line(
            f"{node} {line}"))

    async def _script(self, request):
        """The page's actions of this session as a script of `ipnet up --script`."""
        from aiohttp import web
        text = ["# the actions of a page of ipnet up --web; replay: ipnet up DIR --script FILE"]
        before = None
        for at, line in self.session:
            if before is not None and at - before >= 0.1:
                text.append(f"wait {at - before:.1f}")
            text.append(line)
            before = at
        return web.Response(text="\n".join(text) + "\n", content_type="text/plain",
                            headers={"Content-Disposition":
                                     'attachment; filename="session.script"'})

    async def _favicon(self, request):
        from aiohttp import web
        return web.FileResponse(PAGE_DIR / "icon.svg",
                                headers={"Content-Type": "image/svg+xml"})

    async def _xterm_js(self, request):
        from aiohttp import web
        bundle = xtermbundle.script()
        if bundle is None:
            raise web.HTTPNotFound(text="no terminal library: install node-xterm")
        return web.Response(text=bundle, content_type="application/javascript")

    async def _xterm_css(self, request):
        from aiohttp import web
        css = xtermbundle.style()
        if css is None:
            raise web.HTTPNotFound(text="no terminal library: install node-xterm")
        return web.Response(text=css, content_type="text/css")

    async def _cost(self, request):
        from aiohttp import web
        return web.json_response({**self.watcher.cost, "refused": self.gate.refused})


def status_sockets(names):
    """A fresh folder of status socket paths, one per node (short enough for a Unix path)."""
    folder = Path(tempfile.mkdtemp(prefix="ipnet-web-"))
    return folder, {name: str(folder / f"{name}.sock") for name in names}


def start(console, confs, address, sockets):
    """Serves the page; says where, and warns when anyone beyond this machine may reach it."""
    host, port = parse_address(address)
    page = WebPage(console, confs, host, port, sockets)
    port = page.start()
    shown = "127.0.0.1" if is_wildcard(host) else f"[{host}]" if ":" in host else host
    console.say(f"ipnet: the network live at http://{shown}:{port}/?token={page.gate.token}")
    if not is_loopback(host):
        console.say(f"ipnet: warning: the page listens on {host or 'every address'}: whoever "
                    "learns its address with the token drives the network, and plain HTTP "
                    "shows both to anyone on the path")
    return page
