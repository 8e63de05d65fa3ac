#!/usr/bin/python3
"""What the live page of `ipnet up --web` costs on a big network.

For each shape of about 1,000 nodes and 1,000 links (a tree, a fat tree with hosts, a random
graph; or `--shape lans`, a chain of routers each with a LAN of up to 199 hosts), generates the
network, starts it with `ipnet up --web`, and over a number of seconds prints: the CPU that
watching costs the console's process per second (asking every node's status socket once a
second, turning the answers into changes), the wall time of one round of asking, and the bytes
a second of changes sent to a page while every node sends a test packet a second, beside the
size of the whole state (what sending everything each second would cost). Then, when Chromium
and Selenium are there, in the browser: the time to draw the page with its first state, the
time one second's update takes to apply and be painted (beside its ceiling, the second it has),
and the time between frames while updates arrive (beside the same page's frames with no update
arriving, measured in the same run, and a 60 Hz frame).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
LAN_HOSTS = 199


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


SHAPES = {  # about 1,000 nodes and 1,000 links each
    "tree": "tree t 4 4 hosts 3\n",  # 1,109 nodes, 1,108 links
    "fattree": "fattree f 8 hosts 27\n",  # 944 nodes, 1,120 links
    "random": "random r 1000 2 7\n",  # 1,000 nodes, 1,000 links
}


def lans(nodes):
    """A chain of routers, each with a LAN of up to LAN_HOSTS hosts (a link of many members)."""
    routers = [f"r{i}" for i in range(-(-nodes // (LAN_HOSTS + 1)))]
    hosts = [f"h{i}" for i in range(nodes - len(routers))]
    lines = [f"router {' '.join(routers)}", f"host {' '.join(hosts)}"]
    lines += [f"link {a} {b}" for a, b in zip(routers, routers[1:])]
    for i, router in enumerate(routers):
        lan = hosts[i::len(routers)]
        if lan:
            lines.append(f"link {router} {' '.join(lan)}")
    return "\n".join(lines) + "\n"


TOKEN = {}  # the page's token, as the console printed it


def get(url):
    request = urllib.request.Request(url, headers={"X-Ipnet-Token": TOKEN.get("token", "")})
    with urllib.request.urlopen(request, timeout=900) as reply:
        return reply.read()


def whole_state(url):
    """The first event of a page's stream: the whole state."""
    request = urllib.request.Request(url + "events",
                                     headers={"X-Ipnet-Token": TOKEN.get("token", "")})
    with urllib.request.urlopen(request, timeout=30) as stream:
        return stream.readline()


# Installed in the page: the time of each update from its arrival until the frame that shows
# it has been painted, and the time between frames.
MEASURE = """
    window.updateMs = []; window.frameMs = []; window.idleFrameMs = [];
    const shown = apply;
    apply = changes => {
      const t = performance.now();
      shown(changes);
      requestAnimationFrame(() => setTimeout(() => updateMs.push(performance.now() - t)));
    };
    let last = null;
    const frame = now => {
      if (last !== null) (window.paused ? idleFrameMs : frameMs).push(now - last);
      last = now;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
"""


def browser_figures(url, seconds, shot=None):
    """(seconds to draw, update ms, frame ms while updating, frame ms without), or None."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    chromium, driver_path = shutil.which("chromium"), shutil.which("chromedriver")
    if not (chromium and driver_path):
        return None
    profile = tempfile.mkdtemp(prefix="webwatch-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--window-size=1400,900",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    try:
        started = time.monotonic()
        driver.get(url)
        while not driver.execute_script("return Object.keys(state).length > 0"):
            time.sleep(0.05)
        drawn = time.monotonic() - started
        driver.execute_script(MEASURE)
        time.sleep(seconds)
        if shot:
            driver.save_screenshot(shot + ".png")
            # A search, as a user finds one node among a thousand: centred, with neighbours.
            driver.execute_script("""
                const box = document.getElementById('search');
                box.value = Object.keys(nodes)[Math.floor(Object.keys(nodes).length / 3)];
                box.dispatchEvent(new Event('input'));""")
            time.sleep(1.5)
            driver.save_screenshot(shot + "-search.png")
        # The same page with updates held back: what drawing frames costs by itself.
        driver.execute_script("window.paused = true; window.held = apply; apply = () => {};")
        time.sleep(min(seconds, 5))
        return (drawn, driver.execute_script("return updateMs"),
                driver.execute_script("return frameMs"),
                driver.execute_script("return idleFrameMs"))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def spread(values):
    values = sorted(values)
    if not values:
        return "none"
    return (f"median {values[len(values) // 2]:6.1f} ms, 95% {values[int(len(values) * .95)]:6.1f}"
            f" ms, most {values[-1]:6.1f} ms ({len(values)})")


def measure(shape, text, args, work):
    """Starts the network of `text`, prints its figures, and stops it."""
    folder = work / shape
    (work / f"{shape}.topo").write_text(text)
    subprocess.run([str(REPO / "tools" / "ipnet"), "gen", str(work / f"{shape}.topo"),
                    str(folder), "--base-port", str(args.base_port)], check=True,
                   stdout=subprocess.DEVNULL)
    up = subprocess.Popen([str(REPO / "tools" / "ipnet"), "up", str(folder), "--web",
                           "127.0.0.1:0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
    try:
        url, said = None, []
        for line in up.stdout:
            said = (said + [line.strip()])[-5:]
            found = re.search(r"live at ((http://\S+/)\?token=(\S+))", line)
            if found:
                page_url, url, TOKEN["token"] = found.groups()
                break
            if "FAILED" in line or "not ready" in line:
                sys.exit(f"webwatch: the network did not start: {line.strip()}")
        if url is None:
            sys.exit("webwatch: the network did not start: " + " / ".join(said))
        threading.Thread(target=lambda: [None for _ in up.stdout], daemon=True).start()
        # Traffic that changes the rates of most line ends every second: every node sends a
        # test packet to the first router once a second.
        stop = threading.Event()
        first = json.loads(get(url + "layout"))
        target = next(e["addr"].split("/")[0] for link in first["links"] for e in link["ends"])

        def tick():
            while not stop.wait(1.0):
                up.stdin.write(f"all send {target} tick\n")
                up.stdin.flush()
        threading.Thread(target=tick, daemon=True).start()
        while json.loads(get(url + "cost"))["polls"] < 3:  # every node seen twice
            time.sleep(0.5)
        whole = whole_state(url)
        cost0 = json.loads(get(url + "cost"))
        cpu0, t0 = cpu_seconds(up.pid), time.monotonic()
        time.sleep(args.seconds)
        cost1 = json.loads(get(url + "cost"))
        cpu1, t1 = cpu_seconds(up.pid), time.monotonic()
        polls = cost1["polls"] - cost0["polls"]
        print(f"{shape}: {len(first['nodes'])} nodes, {len(first['links'])} links; "
              f"{args.seconds:g} s measured, {polls} rounds of asking every node")
        print(f"  console process CPU, all of it:     {(cpu1 - cpu0) / (t1 - t0) * 1000:7.1f} ms/s")
        print(f"    of which the rounds of asking:    "
              f"{(cost1['seconds'] - cost0['seconds']) / (t1 - t0) * 1000:7.1f} ms/s")
        print(f"  wall time of one round:             {cost1['last_poll_wall'] * 1000:7.1f} ms")
        print(f"  changes sent to a page:             "
              f"{(cost1['events_bytes'] - cost0['events_bytes']) / (t1 - t0):7.0f} bytes/s")
        print(f"    ceiling, the whole state a second: {len(whole):7d} bytes/s")
        started = time.monotonic()
        layout = get(url + "layout")
        print(f"  layout a page loads once:           {len(layout):7d} bytes, fetched in "
              f"{time.monotonic() - started:.2f} s")
        figures = browser_figures(page_url, args.browser_seconds,
                                  args.shots and str(Path(args.shots) / f"web-{shape}"))
        stop.set()
        if figures:
            drawn, updates, frames, idle = figures
            print(f"  browser: page drawn with its first state in {drawn:.2f} s")
            print(f"    one second's update applied and painted: {spread(updates)}")
            print(f"      ceiling, the second each update has:   1000.0 ms")
            print(f"    time between frames while updating:      {spread(frames)}")
            print(f"      the same page with no update arriving: {spread(idle)}")
            print(f"      a 60 Hz frame:                           16.7 ms")
        up.stdin.write("quit\n")
        up.stdin.close()
        up.wait(180)
    finally:
        if up.poll() is None:
            up.terminate()  # ipnet stops its nodes on SIGTERM
            up.wait(180)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shape", choices=[*SHAPES, "lans", "all"], default="all")
    parser.add_argument("--nodes", type=int, default=1000, help="of --shape lans")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--browser-seconds", type=float, default=15)
    parser.add_argument("--base-port", type=int, default=40000)
    parser.add_argument("--shots", metavar="FOLDER", help="save a screenshot of each page there")
    args = parser.parse_args()
    shapes = SHAPES if args.shape == "all" else \
        {args.shape: lans(args.nodes) if args.shape == "lans" else SHAPES[args.shape]}
    work = Path(tempfile.mkdtemp(prefix="webwatch-"))
    try:
        for shape, text in shapes.items():
            measure(shape, text, args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
