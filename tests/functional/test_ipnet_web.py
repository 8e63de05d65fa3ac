"""The live page of `ipnet up --web`, in a real browser: headless Chromium driven by Selenium,
on the ring of nets/ring-rip and small networks of their own (each on ports of its own), always
through the page's token. With IPNODE_WEB_SHOTS=FOLDER the tests also save the screenshots the
README and docs/page.md show."""

import http.client
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import BIN, REPO, scaled
from ipnet_helpers import IPNET, gen

sys.path.insert(0, str(REPO / "tools"))
from tcpgraph_lib import pcapfile  # noqa: E402

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402

CHROMIUM, DRIVER = shutil.which("chromium"), shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(not (CHROMIUM and DRIVER),
                                reason="needs chromium and chromium-driver (make deps)")
SHOTS = os.environ.get("IPNODE_WEB_SHOTS")
RIP_TOPO = (REPO / "nets" / "ring-rip" / "ring-rip.topo").read_text()


class Up:
    """`ipnet up DIR --web 127.0.0.1:0` with its console on a pipe."""

    def __init__(self, folder, address="127.0.0.1:0"):
        self.proc = subprocess.Popen([str(IPNET), "up", str(folder), "--node", BIN,
                                      "--web", address], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines, self.cond = [], threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        found = self.wait_line(re.compile(r"live at ((http://[^/]+)/\?token=(\S+))"), 60)
        self.url, self.base, self.token = found.group(1), found.group(2), found.group(3)
        self.port = int(self.base.rpartition(":")[2])

    def request(self, method, path, body=None, headers=None, token=True):
        """(status, text) of one request of ours, with the token unless told otherwise."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=scaled(30))
        try:
            sent = {"X-Ipnet-Token": self.token} if token else {}
            conn.request(method, path, body=body, headers={**sent, **(headers or {})})
            reply = conn.getresponse()
            return reply.status, reply.read().decode(errors="replace")
        finally:
            conn.close()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pattern, timeout):
        def match():
            for line in self.lines:
                m = pattern.search(line) if hasattr(pattern, "search") else (pattern in line)
                if m:
                    return m
            return None
        with self.cond:
            assert self.cond.wait_for(match, scaled(timeout)), "\n".join(self.lines[-30:])
            return match()

    def type(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        try:
            self.type("quit")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(scaled(30))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def browser(tmp_path):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,820",
                 f"--user-data-dir={tmp_path / 'chromium-profile'}"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    yield driver
    driver.quit()


def wait_for(what, timeout, interval=0.1):
    deadline = time.monotonic() + scaled(timeout)
    while True:
        value = what()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def node_state(driver, name):
    return driver.execute_script(f"return state['n:{name}'] || ''")


def half(driver, node_iface):
    return driver.find_element(By.ID, f"half-{node_iface}")


def shot(driver, name):
    if SHOTS:
        driver.save_screenshot(str(Path(SHOTS) / name))


def last_routes(driver):
    """The rows of the last route listing in the panel's output."""
    text = driver.find_element(By.ID, "output").text
    _, _, tail = text.rpartition("T       Prefix   Next hop Cost")
    return [line.split() for line in tail.splitlines() if re.match(r"\s*[A-Z] ", line)]


def click_button(driver, line):
    """Clicks in the page itself: the panel is drawn again with every update."""
    assert driver.execute_script(
        "const b = document.querySelector(arguments[0]); if (b) b.click(); return !!b;",
        f'#panel-body button[data-line="{line}"]')


def test_the_ring_live(tmp_path, browser):
    folder = gen(tmp_path, RIP_TOPO, name="ring-rip",
                 extra=("--routing", "rip", "--rip-timers", "5,30,20"))
    (folder / "big.bin").write_bytes(os.urandom(4 << 20))
    up = Up(folder)
    try:
        browser.get(up.url)
        names = ["h1", "h2", "h3", "r1", "r2", "r3", "r4"]
        # Every node and link is drawn, and every node reports in.
        assert wait_for(lambda: all(node_state(browser, n) == "running" for n in names), 20)
        assert len(browser.find_elements(By.CSS_SELECTOR, "g.node")) == 7
        assert len(browser.find_elements(By.CSS_SELECTOR, "g.link")) == 7
        assert len(browser.find_elements(By.CSS_SELECTOR, "line.half")) == 14
        # Keep the most bytes a second each line end has shown, between two looks of ours.
        browser.execute_script("""
            window.most = {};
            const shown = apply;
            apply = changes => {
              for (const [k, v] of Object.entries(changes))
                if (k.startsWith('i:')) most[k] = Math.max(most[k] || 0, v[2]);
              shown(changes);
            };""")
        # RIP has converged when h1's test packet reaches h3 the short way (two routers).
        up.type("expect h3 TTL:  29 --timeout 30 --every 1 h1 send 10.6.0.1 ready")
        up.wait_line("TTL:  29", 40)

        # A transfer h1 -> h3 from the page's command line: its bytes show on h1-r1-r2-h3.
        browser.find_element(By.ID, "node-h3").click()
        browser.find_element(By.ID, "command-line").send_keys("rf got.bin 9000\n")
        up.wait_line("web> h3 rf got.bin 9000", 10)
        browser.find_element(By.ID, "node-h1").click()
        browser.find_element(By.ID, "command-line").send_keys("sf big.bin 10.6.0.1 9000\n")
        up.wait_line("recvfile done", 60)

        def most(key):
            return browser.execute_script(f"return most['i:{key}'] || 0")
        on_path = ["h1/if0", "r1/if0", "r2/if2"]
        assert wait_for(lambda: all(most(k) > 200_000 for k in on_path), 10), \
            {k: most(k) for k in on_path}
        assert most("r4/if0") < 50_000 and most("r3/if2") < 50_000  # off the path
        shot(browser, "web-transfer.png")

        # r1 if0 down from r1's panel: its line turns, and r1's routes leave 10.0.0.2 (r2).
        browser.find_element(By.ID, "node-r1").click()
        assert wait_for(lambda: any(r[2] == "10.0.0.2" for r in last_routes(browser)), 10)
        click_button(browser, "r1 down if0")
        up.wait_line("web> r1 down if0", 10)
        assert wait_for(lambda: "down" in half(browser, "r1/if0").get_attribute("class"), 10)

        def healed():
            click_button(browser, "r1 lr")
            rows = last_routes(browser)
            return rows and not any(r[2] == "10.0.0.2" for r in rows) and \
                any(r[1] == "10.6.0.0/24" and r[2] == "10.3.0.1" for r in rows)
        assert wait_for(healed, 40, interval=2), browser.find_element(By.ID, "output").text
        shot(browser, "web-r1-if0-down.png")

        # h2 killed from the page shows as stopped; restarted, it runs again.
        browser.find_element(By.ID, "node-h2").click()
        click_button(browser, "kill h2")
        up.wait_line("web> kill h2", 10)
        assert wait_for(lambda: node_state(browser, "h2") == "stopped", 10)
        assert "stopped" in browser.find_element(By.ID, "node-h2").get_attribute("class")
        assert "down" in half(browser, "h2/if0").get_attribute("class")
        shot(browser, "web-h2-stopped.png")
        click_button(browser, "restart h2")
        up.wait_line("h2 started again", 20)
        assert wait_for(lambda: node_state(browser, "h2") == "running", 10)
    finally:
        up.stop()
    console = "\n".join(up.lines)
    assert "web> r1 down if0" in console and "web> kill h2" in console


def test_link_conditions_shown_and_changed_from_the_page(tmp_path, browser):
    """The field keeps what is typed into it across updates; what it holds replaces the
    link's conditions; a refused change is said in the panel."""
    folder = gen(tmp_path, "host h1 h2\nlink h1 h2 delay=5ms loss=1%\n", name="pair")
    up = Up(folder)
    try:
        browser.get(up.url)

        def label():
            return browser.execute_script(
                "const t = document.querySelector('#labels text.cond'); "
                "return t ? t.textContent : ''")
        assert wait_for(lambda: label() == "delay=5ms loss=1%", 20), label()
        browser.find_element(By.CSS_SELECTOR, "#labels text.cond").click()
        field = browser.find_element(By.ID, "conditions-input")
        assert field.get_attribute("value") == "delay=5ms loss=1%"
        field.clear()
        for part in ("delay=5ms", " rate=", "2mbit"):  # typed across updates
            field.send_keys(part)
            polls = json.loads(up.request("GET", "/cost")[1])["polls"]
            assert wait_for(lambda: json.loads(up.request("GET", "/cost")[1])["polls"] > polls,
                            5)
        assert field.get_attribute("value") == "delay=5ms rate=2mbit"
        field.send_keys("\n")
        up.wait_line("web> link h1 h2 delay=5ms rate=2mbit loss=0%", 10)
        assert wait_for(lambda: "rate=2mbit" in label() and "loss=1%" not in label(), 10), \
            label()
        field.clear()
        field.send_keys("loss=200%\n")
        error = browser.find_element(By.CSS_SELECTOR, "#panel .error")
        assert wait_for(lambda: "loss" in error.text, 10), error.text

        # A capture of the link, started and stopped from its panel: each packet once (the
        # relay's copy is not), downloaded as raw IPv4 pcap.
        if shutil.which("tcpdump") and os.geteuid() == 0:
            browser.find_element(By.CSS_SELECTOR, 'button[data-capture="start"]').click()
            stop = browser.find_element(By.CSS_SELECTOR, 'button[data-capture="stop"]')
            assert wait_for(stop.is_displayed, 10)
            for _ in range(3):
                up.type("h1 send 10.0.0.2 captured-payload")
            assert wait_for(lambda: sum("captured-payload" in line for line in up.lines) >= 3, 10)
            up.type("h2 send 10.0.0.1 the-other-way")
            up.wait_line("h1| ", 10)
            (folder / "small.bin").write_bytes(os.urandom(20_000))  # and a TCP transfer
            up.type("h2 rf got.bin 9000")
            up.wait_line("h2| ", 10)
            up.type("h1 sf small.bin 10.0.0.2 9000")
            up.wait_line("recvfile done", 20)
            stop.click()
            download = browser.find_element(By.CSS_SELECTOR, ".capture a")
            assert wait_for(lambda: download.is_displayed() and not stop.is_displayed(), 10)
            shot(browser, "web-link-panel.png")
            status, _ = up.request("GET", "/capture/0.pcap")
            assert status == 200
            conn = http.client.HTTPConnection("127.0.0.1", up.port, timeout=scaled(30))
            conn.request("GET", "/capture/0.pcap", headers={"X-Ipnet-Token": up.token})
            (tmp_path / "link.pcap").write_bytes(conn.getresponse().read())
            conn.close()
            packets, _, _ = pcapfile.read(tmp_path / "link.pcap")
            payloads = [p for _, p, _ in packets]
            assert sum(b"captured-payload" in p for p in payloads) == 3, payloads
            assert sum(b"the-other-way" in p for p in payloads) == 1, payloads
            assert all(p[0] >> 4 == 4 for p in payloads)
            graphed = subprocess.run([str(REPO / "tools" / "tcpgraph"), str(tmp_path / "link.pcap"),
                                      "-o", str(tmp_path / "link.png")], capture_output=True,
                                     text=True, timeout=scaled(60))
            assert graphed.returncode == 0, graphed.stderr
            assert (tmp_path / "link.png").stat().st_size > 0
    finally:
        up.stop()


ATTACKER_PAGE = """<!doctype html><title>attacker</title>
<form id="f" method="POST" enctype="text/plain" action="TARGET/act" target="sink">
<input name="kill h1 #" value=""></form><iframe name="sink"></iframe>
<script>
window.leaked = null;
const tries = [
  fetch("TARGET/act", {method: "POST", mode: "no-cors", body: "kill h1",
                       headers: {"Content-Type": "text/plain"}, credentials: "include"}),
  fetch("TARGET/node/h1", {credentials: "include"}).then(r => r.text())
    .then(t => { window.leaked = t; }),
  new Promise(done => { document.getElementById("sink").onload = done;
                        document.getElementById("f").submit(); }),
  new Promise(done => {
    const ws = new WebSocket("TARGET/shell/h1".replace("http", "ws"));
    ws.onopen = () => ws.send(JSON.stringify({line: "send 10.0.0.2 attacked"}));
    ws.onmessage = e => { window.leaked = e.data; };
    ws.onclose = ws.onerror = done;
  }),
];
Promise.allSettled(tries).then(() => { document.title = "tried"; });
</script>"""


def test_a_page_of_another_origin_cannot_drive_the_network(tmp_path, browser):
    """The browser holds the page's cookie; pages of another port (same site to a cookie) and
    of another host name (another site) try to kill h1 and read its output."""
    folder = gen(tmp_path, "host h1 h2\nlink h1 h2\n", name="pair")
    up = Up(folder)

    class Attacker(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = ATTACKER_PAGE.replace("TARGET", up.base).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Attacker)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        browser.get(up.url)
        assert wait_for(lambda: node_state(browser, "h1") == "running", 20)
        refused_before = json.loads(up.request("GET", "/cost")[1])["refused"]
        for origin in (f"http://127.0.0.1:{server.server_port}/",
                       f"http://localhost:{server.server_port}/"):
            browser.get(origin)
            assert wait_for(lambda: browser.title == "tried", 20), origin
            assert browser.execute_script("return window.leaked") in (None, ""), origin
        refused = json.loads(up.request("GET", "/cost")[1])["refused"] - refused_before
        assert refused >= 6, refused  # the requests did arrive, and were turned away
        browser.get(up.url)
        assert wait_for(lambda: node_state(browser, "h1") == "running", 20)
    finally:
        server.shutdown()
        up.stop()
    assert not any(line.startswith("web> ") for line in up.lines), up.lines
    assert not any("killed by signal" in line for line in up.lines)


def terminal_text(driver, name):
    return driver.execute_script(
        "const rows = document.querySelector(arguments[0]); "
        "return rows ? [...rows.children].map(r => r.textContent).join('\\n') : ''",
        f"#term-{name} .xterm-rows")


def visible_buttons(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#panel-body .actions button')]"
        ".filter(b => b.offsetParent !== null).map(b => b.textContent)")


def test_a_node_panel_that_keeps_still_and_terminals_on_the_shell(tmp_path, browser):
    folder = gen(tmp_path, "host h1 h2\nrouter r1\nlink h1 r1\nlink r1 h2\n", name="net")
    up = Up(folder)
    try:
        browser.get(up.url)
        assert wait_for(lambda: node_state(browser, "h1") == "running", 20)
        up.type("h1 send 10.1.0.2 before-the-panel")
        up.wait_line("h1| ", 10)
        # The panel starts from when it opened: li, lr, ls echoed before their lines.
        browser.find_element(By.ID, "node-h1").click()
        output = browser.find_element(By.ID, "output")
        assert wait_for(lambda: "> ls" in output.text, 10), output.text
        assert output.text.index("> li") < output.text.index("if0") < output.text.index("> lr")
        field = browser.find_element(By.ID, "command-line")
        field.send_keys("l")
        polls = json.loads(up.request("GET", "/cost")[1])["polls"]
        assert wait_for(lambda: json.loads(up.request("GET", "/cost")[1])["polls"] > polls + 1, 5)
        field.send_keys("r\n")  # the same field, its text kept across updates
        up.wait_line("web> h1 lr", 10)
        assert wait_for(lambda: output.text.count("> lr") == 2, 10), output.text
        assert browser.execute_script(
            "const o = arguments[0]; return o.scrollTop + o.clientHeight >= o.scrollHeight - 4",
            output)
        # The page's own errors show in the panel.
        field.send_keys("sf /etc/passwd 10.1.0.2 9000\n")
        error = browser.find_element(By.CSS_SELECTOR, "#panel .error")
        assert wait_for(lambda: "network's folder" in error.text, 10), error.text
        # The earlier output (the test packet's "Sent") is a click away.
        assert "Sent " not in output.text
        browser.find_element(By.CSS_SELECTOR, "#panel-body .earlier").click()
        assert wait_for(lambda: output.find_elements(By.CSS_SELECTOR, ".earlier"), 10)
        assert output.text.index("Sent ") < output.text.index("> li")

        # The node's connections as rows, bytes both ways, live.
        up.type("h2 a 9000")
        up.wait_line("h2| Created listen socket", 10)
        up.type("h1 c 10.1.0.2 9000")
        up.wait_line("h1| Created new socket with ID 0", 10)
        up.type("h1 s 0 hello-there")

        def socket_row():
            return browser.execute_script(
                "const r = document.querySelector('#sockets tbody tr');"
                "return r && r.offsetParent ? [...r.cells].map(c => c.textContent) : null")
        assert wait_for(lambda: (socket_row() or [""] * 6)[3].startswith("11 B"), 10), \
            socket_row()
        row = socket_row()
        assert row[1] == "10.1.0.2:9000" and row[2] == "ESTABLISHED", row
        assert browser.execute_script(
            "return document.querySelector('#sockets .plot .sent').getAttribute('points')")
        shot(browser, "web-sockets.png")

        # Terminals: two at once, on the shells the console drives.
        browser.find_element(By.CSS_SELECTOR, "#panel-body button.terminal").click()
        assert wait_for(lambda: "the shell of h1" in terminal_text(browser, "h1"), 10)
        keys = browser.find_element(By.CSS_SELECTOR, "#term-h1 textarea")
        keys.send_keys("lr\n")
        up.wait_line("web> h1 lr", 10)
        assert wait_for(lambda: "Next hop" in terminal_text(browser, "h1"), 10)
        typed = sum("web> h1 lr" == line for line in up.lines)
        keys.send_keys(Keys.ARROW_UP, "\n")  # history
        assert wait_for(lambda: sum("web> h1 lr" == line for line in up.lines) > typed, 10)
        keys.send_keys("dow\tif\t\n")  # completion of a command, then of an interface
        up.wait_line("web> h1 down if0", 10)
        keys.send_keys("xup if", Keys.HOME, Keys.DELETE, Keys.END, "0\n")  # edited
        up.wait_line("web> h1 up if0", 10)
        assert wait_for(lambda: "h1> up if0" in terminal_text(browser, "h1"), 10)
        up.type("h1 send 10.0.0.2 typed-at-the-console")  # shown in the page's terminal too
        assert wait_for(lambda: "Sent " in terminal_text(browser, "h1"), 10)
        browser.execute_script("openTerminal('h2')")
        assert wait_for(lambda: "the shell of h2" in terminal_text(browser, "h2"), 10)
        browser.find_element(By.CSS_SELECTOR, "#term-h2 textarea").send_keys("li\n")
        up.wait_line("web> h2 li", 10)
        shot(browser, "web-terminals.png")

        # A stopped node offers only restart.
        browser.execute_script("document.getElementById('node-h2')"
                               ".dispatchEvent(new MouseEvent('click'))")  # under a terminal
        click_button(browser, "kill h2")
        assert wait_for(lambda: visible_buttons(browser) == ["restart"], 10), \
            visible_buttons(browser)
        assert not browser.find_element(By.ID, "command").is_displayed()
        assert "h2: stopped" in browser.find_element(By.ID, "panel-title").text
        # The favicon is no 404, and the page asked for nothing it was refused.
        assert up.request("GET", "/favicon.ico")[0] == 200
        severe = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        assert not severe, severe
    finally:
        up.stop()


OVERLAPS = """
    const boxes = sel => [...document.querySelectorAll(sel)]
      .filter(e => e.textContent && getComputedStyle(e).display !== 'none')
      .map(e => ({name: e.textContent, b: e.getBBox()}));
    const hit = (p, q) => p.x < q.x + q.width - 1 && q.x < p.x + p.width - 1 &&
                          p.y < q.y + q.height - 1 && q.y < p.y + p.height - 1;
    const labels = boxes('#labels text'), shapes = boxes('.node');
    const found = [];
    labels.forEach((l, i) => {
      for (const n of shapes) if (hit(l.b, n.b)) found.push([l.name, n.name]);
      for (const m of labels.slice(i + 1)) if (hit(l.b, m.b)) found.push([l.name, m.name]);
    });
    return [labels.length, found];"""


def test_the_network_as_an_engineer_reads_it(tmp_path, browser):
    """Subnets and addresses when close, clear of nodes and of each other; dots when far; a
    search that centres on a node and marks its neighbours; a dragged node stays put."""
    folder = gen(tmp_path, "tree t 3 2 hosts 2\nhost x\nlink t1 x delay=1ms\n", name="tree")
    up = Up(folder)
    try:
        browser.get(up.url)
        assert wait_for(lambda: node_state(browser, "t1") == "running", 20)

        def zoom(width):
            browser.execute_script("setView({x: view.x + view.w / 2 - arguments[0] / 2, "
                                   "y: view.y, w: arguments[0], h: view.h * arguments[0] / "
                                   "view.w})", width)
        zoom(300)
        assert "near" in browser.find_element(By.ID, "net").get_attribute("class")
        count, overlaps = browser.execute_script(OVERLAPS)
        # Every link's subnet, every end's interface and address, the conditions.
        assert count >= 3 * 13 + 1, count
        assert not overlaps, overlaps
        texts = browser.execute_script(
            "return [...document.querySelectorAll('#labels text')].map(e => e.textContent)")
        assert "if0 10.0.0.1" in texts and "10.0.0.0/24" in texts, texts
        zoom(900)
        shot(browser, "web-close-up.png")
        zoom(20000)
        net = browser.find_element(By.ID, "net")
        assert "far" in net.get_attribute("class")
        assert browser.execute_script(
            "return getComputedStyle(document.querySelector('#node-t1 .dot')).display") != "none"
        assert browser.execute_script(
            "return getComputedStyle(document.querySelector('#labels')).display") == "none"

        # Search: centred, marked with its neighbours.
        browser.find_element(By.ID, "search").send_keys("t2")
        assert "found" in browser.find_element(By.ID, "node-t2").get_attribute("class")
        neighbours = {e.get_attribute("id") for e in
                      browser.find_elements(By.CSS_SELECTOR, ".node.neighbour")}
        assert neighbours == {"node-t1", "node-t5", "node-t6", "node-t7"}, neighbours
        cx, cy, x, y = browser.execute_script(
            "return [view.x + view.w / 2, view.y + view.h / 2, ...nodes.t2.xy]")
        assert abs(cx - x) < 1 and abs(cy - y) < 1

        # A dragged node keeps its place when the page (or the network) starts again.
        browser.execute_script("fit()")
        before = browser.execute_script("return nodes.t3.xy")
        node = browser.find_element(By.ID, "node-t3")
        ActionChains(browser).click_and_hold(node).move_by_offset(40, 30).release().perform()
        after = browser.execute_script("return nodes.t3.xy")
        assert after != before
        browser.refresh()
        assert wait_for(lambda: browser.execute_script(
            "return typeof nodes !== 'undefined' && nodes.t3 && nodes.t3.xy"), 20) == after
        # The line follows the node.
        assert float(half(browser, "t3/if0").get_attribute("x1")) == after[0]
    finally:
        up.stop()
