"""The console of `ipnet up`: lines of `NODE COMMAND...`, `all COMMAND...`, `nodes`,
`wait SECONDS`, `expect NODE TEXT [--timeout S] [--every S LINE]`, `kill NODE`,
`restart NODE`, `link A B [CONDITION...]`, `draw FILE`, `record [FILE]`, `help` and `quit`,
typed or read from a script.

Each node's output is printed as `NODE| line`. `expect` looks for TEXT in the node's lines
after the line that the previous `expect` on that node matched; with `--every`, it types LINE
(`NODE COMMAND...` or `all COMMAND...`) at once and again every S seconds while it waits, which
is how a script waits for a network to settle. `kill` ends a node with SIGKILL, as a crash
would. `link A B` shows the conditions and counters of the impaired link between A and B;
with conditions (`link r1 r2 loss=5%`) it changes those of both directions first. A script
stops at its first failure: an unmet `expect`, a line it cannot run, or a node
that ends without being told to. `record FILE` writes the lines typed from then on that ran
(not those refused or failed) to FILE as a script, with a `wait` for each pause of a second
or more (at most RECORD_PAUSE seconds), so that `--script FILE` replays the session."""

import math
import re
import sys
import threading
import time
from datetime import datetime

from . import conditions, lnxread, netpicture, render
from .draw import summary
from .listings import COMMANDS as LISTING_COMMANDS, ListingQuery
from .nodeproc import describe_status

EXPECT_TIMEOUT = 10.0
KILL_TIMEOUT = 5.0  # SIGKILL ends a process at once: its end is seen well within this
QUERY_TIMEOUT = 10.0  # for a node's answer to the listings `draw` asks for
_TIMEOUT_OPTION = re.compile(r"\s+--timeout\s+(\S+)\s*$")
_EVERY_OPTION = re.compile(r"\s+--every\s+(\S+)\s+(.*)$")
WORDS = "all, nodes, wait, expect, kill, restart, link, draw, record, help, quit"
# (word, what follows it, what it does), in the order `help` lists them
HELP = (
    ("NODE", "COMMAND...", "types a command into the node's shell (its own 'help' lists them)"),
    ("all", "COMMAND...", "types a command into every running node"),
    ("nodes", "", "lists the nodes: pid, addresses, running or how they ended"),
    ("wait", "SECONDS", "waits (a script stops here at a failure)"),
    ("expect", "NODE TEXT [--timeout S] [--every S LINE]",
     "waits for a line of the node holding TEXT, typing LINE every S seconds meanwhile"),
    ("kill", "NODE", "ends a node with SIGKILL, as a crash would"),
    ("restart", "NODE", "starts a node that ended again, from its file"),
    ("link", "A B [CONDITION...]",
     "shows (and with conditions changes) the impaired link between A and B"),
    ("draw", "FILE.svg|FILE.png", "draws the network as it runs: links, states, routes"),
    ("record", "[FILE]", "writes the lines typed from now on to FILE, a script that replays "
     "them; alone, stops"),
    ("help", "", "this list"),
    ("quit", "", "stops every node and ends (so does the end of input, Ctrl-D)"),
)
RECORD_PAUSE = 10.0  # seconds: the longest pause a recording keeps


MOST_SECONDS = 86400.0  # a day: the longest wait or timeout (the clock's own limit is far)
LEAST_EVERY = 0.1  # seconds between lines that `expect --every` types


def _seconds(text, least=0.0):
    """A duration from `least` to MOST_SECONDS, or None."""
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) and least <= value <= MOST_SECONDS else None


class Console:
    def __init__(self, nodes, cond, script_mode, out=sys.stdout):
        self.nodes = nodes  # {name: NodeProcess}, filled by the caller
        self.cond = cond
        self.script_mode = script_mode
        self.out = out
        self.failures = []
        self.expects_met = 0
        self.watching = False  # a node that ends now is a failure (not while starting, stopping)
        self.cursor = {}  # node name -> index of the first line `expect` may still match
        self.queries = {}  # node name -> ListingQuery whose answer lines are not shown
        self._print_lock = threading.Lock()
        self.relay = None  # the RelayProcess of the impaired links, if any
        self.restarter = None  # starts a node again, given its name (set by ipnet up)
        self.terminal = None  # a shell.Terminal that prints above its prompt, when typed at
        self.refused = False  # the line being run was refused or failed
        self.recording = None  # (file, path, time of the last line) of `record FILE`

    # --- called on the output pump's thread, under cond ----------------------------------
    def on_line(self, node, line):
        """True when the line belongs to the answer of a query of the console's own."""
        query = self.queries.get(node.name)
        if query is not None and query.take(line):
            return True
        self.say(f"{node.name}| {line}")
        return False

    def on_exit(self, node):
        if not self.watching:
            return
        what = f"{node.name} (pid {node.pid}) {describe_status(node.status)}"
        if node.exit_expected:
            self.say(f"ipnet: {what}")
        else:
            self.fail(f"{what}; see {node.conf.path.parent / (node.name + '.log')}")

    # --- output and verdicts ---------------------------------------------------------------
    def say(self, text):
        with self._print_lock:
            if self.terminal is not None:
                self.terminal.write(text, self.out)
            else:
                print(text, file=self.out, flush=True)

    def fail(self, why):
        self.refused = True
        with self.cond:
            self.failures.append(why)
            self.cond.notify_all()
        self.say(f"ipnet: FAILED: {why}")

    def _halted(self):
        return self.script_mode and bool(self.failures)

    # --- commands --------------------------------------------------------------------------
    def run_line(self, line):
        """Runs one console line; returns False for `quit`."""
        text = line.strip()
        if not text or text.startswith("#"):
            return True
        if self.script_mode:
            self.say(f"ipnet> {text}")
        word, _, rest = text.partition(" ")
        rest = rest.lstrip(" ")
        if word == "quit":
            return False
        handler = {"nodes": self._nodes, "wait": self._wait, "expect": self._expect,
                   "kill": self._kill, "restart": self._restart, "link": self._link,
                   "draw": self._draw, "record": self._record, "help": self._help}.get(word)
        if handler:
            handler(rest)
        else:
            self._type(text)
        return True

    def _type(self, text):
        """`NODE COMMAND...` or `all COMMAND...`."""
        word, _, rest = text.partition(" ")
        rest = rest.lstrip(" ")
        if word == "all":
            self._all(rest)
        elif word in self.nodes:
            self._send(self.nodes[word], rest)
        else:
            shown = lnxread.shown(word if len(word) <= 20 else word[:20] + "...")
            self._misuse(f"'{shown}' is neither a node nor a command (nodes: "
                         f"{' '.join(self.nodes)}; {WORDS})")

    def _misuse(self, why):
        self.refused = True
        if self.script_mode:
            self.fail(why)
        else:
            self.say(f"ipnet: {why}")

    def _send(self, node, command):
        if not command:
            self._misuse(f"nothing to send to {node.name}")
        elif not node.running or not node.send(command):
            self._misuse(f"{node.name} is not running")

    def _all(self, command):
        if not command:
            return self._misuse("nothing to send to all nodes")
        for node in self.nodes.values():
            if node.running and not node.linux:  # a node's command, not a program's
                node.send(command)

    def _kill(self, name):
        node = self.nodes.get(name.strip())
        if node is None:
            return self._misuse("usage: kill NODE")
        if not node.running:
            return self._misuse(f"{node.name} is not running")
        node.kill()
        with self.cond:  # the next line (a `restart`) finds it stopped
            self.cond.wait_for(lambda: not node.running, KILL_TIMEOUT)

    def _restart(self, name):
        node = self.nodes.get(name.strip())
        if node is None or self.restarter is None:
            return self._misuse("usage: restart NODE")
        if node.running:
            return self._misuse(f"{node.name} is running; kill it first")
        self.restarter(node.name)

    def _nodes(self, _):
        width = max(len(name) for name in self.nodes)
        for node in self.nodes.values():
            state = "running" if node.running else describe_status(node.status)
            addrs = " ".join(str(a) for a in node.conf.addresses)
            self.say(f"ipnet: {node.name:<{width}}  pid {node.pid:<7} {addrs}  {state}")

    def _wait(self, rest):
        seconds = _seconds(rest)
        if seconds is None:
            return self._misuse(f"wait needs a number of seconds from 0 to {MOST_SECONDS:g}, "
                                f"not '{rest}'")
        with self.cond:
            self.cond.wait_for(self._halted, timeout=seconds)

    def _expect(self, rest):
        every, repeated = None, None
        option = _EVERY_OPTION.search(rest)
        if option:
            every, repeated = _seconds(option.group(1), LEAST_EVERY), option.group(2).strip()
            if not every or repeated.split(" ", 1)[0] not in ("all", *self.nodes):
                return self._misuse(f"--every needs seconds from {LEAST_EVERY:g} to "
                                    f"{MOST_SECONDS:g} and a line NODE COMMAND or all COMMAND")
            rest = rest[:option.start()]
        timeout = EXPECT_TIMEOUT
        option = _TIMEOUT_OPTION.search(rest)
        if option:
            timeout = _seconds(option.group(1))
            if timeout is None:
                return self._misuse(f"--timeout needs seconds from 0 to {MOST_SECONDS:g}, "
                                    f"not '{option.group(1)}'")
            rest = rest[:option.start()]
        name, _, wanted = rest.partition(" ")
        wanted = wanted.strip()
        if name not in self.nodes or not wanted:
            return self._misuse("usage: expect NODE TEXT [--timeout SECONDS] "
                                "[--every SECONDS LINE]")
        if self._wait_for_line(self.nodes[name], wanted, timeout, every, repeated) is False:
            ended = "" if self.nodes[name].running else f" before {name} ended"
            self.fail(f"expect {name} '{wanted}': not seen within {timeout:g} s{ended}")

    def _wait_for_line(self, node, wanted, timeout, every, repeated):
        """True once a line holds `wanted`; None if the script halted meanwhile. The repeated
        line is typed outside the lock: a node blocked on its output must not block us."""
        deadline = time.monotonic() + timeout
        next_at = time.monotonic()
        while True:
            if repeated and time.monotonic() >= next_at:
                self._type(repeated)
                next_at = time.monotonic() + every
            with self.cond:
                start = self.cursor.get(node.name, 0)
                found = next((i for i in range(start, len(node.lines))
                              if wanted in node.lines[i]), None)
                if found is not None:
                    self.cursor[node.name] = found + 1
                    self.expects_met += 1
                    return True
                if self._halted():
                    return None
                left = deadline - time.monotonic()
                if left <= 0 or not node.running:
                    return False
                self.cond.wait(min(left, next_at - time.monotonic()) if repeated else left)

    def _link(self, rest):
        words = rest.split()
        if len(words) < 2:
            return self._misuse("usage: link A B [CONDITION...]")
        a, b, changes = words[0], words[1], words[2:]
        chans = self.relay.channels_between(a, b) if self.relay else []
        if not chans:
            return self._misuse(f"no impaired link between {a} and {b} (a link gets its relay "
                                "when the topology gives it conditions)")
        _, faults = conditions.parse_words(changes)
        if faults:
            return self._misuse("link: " + "; ".join(faults))
        if changes:
            answers = self.relay.ask([f"set {c.listen} {' '.join(changes)}" for c in chans],
                                     "linkimpair: ", len(chans))
            if answers is None or any(" set " not in line for line in answers):
                return self._misuse(f"link: the relay did not take it: {answers}")
            for line in answers:
                self.say("ipnet: link " + line.split(" set ", 1)[1])
        answers = self.relay.ask(["stats"], "linkimpair: end of stats")
        if answers is None:
            return self._misuse("link: no counters from the relay")
        listens = {c.listen for c in chans}
        for line in answers:
            fields = line.split()
            if len(fields) > 3 and fields[3] in listens:
                self.say("ipnet: counters " + " ".join(fields[2:]))

    def _query_listings(self):
        """{name: NodeState} of every node: the interface states and routes of the running
        nodes that answered `lr` and `li` in time."""
        with self.cond:
            asked = {name: node for name, node in self.nodes.items()
                     if node.running and not node.linux}
            for name, node in asked.items():
                self.queries[name] = ListingQuery(len(node.conf.ifaces))
        for name, node in asked.items():
            if not all(node.send(command) for command in LISTING_COMMANDS):
                with self.cond:  # its input is closed: no answer will come
                    self.queries.pop(name, None)

        def answered():
            return all(q.done or not self.nodes[n].running for n, q in self.queries.items())

        with self.cond:
            self.cond.wait_for(answered, timeout=QUERY_TIMEOUT)
            queries, self.queries = self.queries, {}
            states = {}
            for name, node in self.nodes.items():
                query = queries.get(name)
                if node.running and query is not None and query.done:
                    states[name] = netpicture.NodeState(True, query.iface_up, query.routes)
                else:
                    states[name] = netpicture.NodeState(node.running)
        silent = [n for n, node in asked.items()
                  if node.running and not (n in queries and queries[n].done)]
        if silent:
            self.say(f"ipnet: no answer to lr and li from {' '.join(silent)} within "
                     f"{QUERY_TIMEOUT:g} s; drawn as configured")
        return states

    def _draw(self, rest):
        target = rest.strip()
        if not target or render.format_of(target) is None:
            return self._misuse(f"usage: draw FILE.svg|FILE.png (not '{target}')")
        picture = netpicture.of_configurations(
            {name: node.conf for name, node in self.nodes.items()}, self._query_listings())
        if self.relay is not None:
            conditions.label_links(picture, self.relay.chans)
        try:
            render.write_picture(picture, target)
        except render.DrawError as err:
            return self._misuse(f"draw: {err}")
        self.say(f"ipnet: drew {summary(picture)} in {target}")

    def _help(self, _):
        width = max(len(f"{word} {args}".strip()) for word, args, _ in HELP)
        for word, args, what in HELP:
            self.say(f"ipnet: {f'{word} {args}'.strip():<{width}}  {what}")

    def words(self):
        """What a console line may begin with: the console's words and the nodes' names."""
        return [w for w, _, _ in HELP if w != "NODE"] + list(self.nodes)

    def _record(self, rest):
        target = rest.strip()
        if self.recording is not None:
            self.recording[0].close()
            self.say(f"ipnet: recorded in {self.recording[1]}")
            self.recording = None
        if not target:
            return
        try:
            out = open(target, "w", errors="surrogateescape")
            out.write(f"# ipnet up session recorded {datetime.now():%Y-%m-%d %H:%M:%S}; "
                      f"replay it with: tools/ipnet up DIR --script {target}\n")
            out.flush()
        except OSError as err:
            return self._misuse(f"record: cannot write {target}: {err.strerror}")
        self.recording = (out, target, time.monotonic())
        self.say(f"ipnet: recording the lines typed from now on in {target} ('record' alone "
                 "stops)")

    def _keep(self, line, began):
        """Writes a line that ran to the recording, after the pause before it."""
        out, target, last = self.recording
        pause = min(began - last, RECORD_PAUSE)
        try:
            if pause >= 1.0:
                out.write(f"wait {pause:.1f}\n")
            out.write(line.strip() + "\n")
            out.flush()
        except OSError as err:
            self.say(f"ipnet: record: cannot write {target}: {err.strerror}; stopped")
            out.close()
            self.recording = None
            return
        self.recording = (out, target, time.monotonic())

    # --- the whole run ---------------------------------------------------------------------
    def run(self, lines):
        """Runs lines until `quit`, their end, or (scripts) the first failure."""
        for line in lines:
            began, self.refused = time.monotonic(), False
            recording = self.recording
            going = self.run_line(line)
            text = line.strip()
            if (recording is not None and self.recording is recording and not self.refused
                    and text and not text.startswith("#") and going):
                self._keep(text, began)
            if not going or self._halted():
                break
        if self.recording is not None:
            self._record("")

    def verdict(self):
        if self.failures:
            self.say(f"ipnet: {len(self.failures)} failure(s); first: {self.failures[0]}")
            return 1
        if self.script_mode:
            self.say(f"ipnet: script passed: {self.expects_met} expect(s) met, no node died")
        return 0
