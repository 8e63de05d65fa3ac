#!/usr/bin/python3
"""What the live page of `ipnet up --web` costs on a big network.

Generates a network of N nodes (default 1,000: a chain of routers, each with a LAN of up to 199
hosts),
starts it with `ipnet up --web`, and over a number of seconds prints: the CPU that watching costs
the console's process per second (asking every node's status socket once a second, turning the
answers into changes), the wall time of one round of asking, the bytes a second of changes
sent to a page while every node sends a test packet a second, beside the size of the whole
state (what sending everything each second would cost). Beside them the same
process's CPU per second without a page open, and, when Chromium and Selenium are there, the
time the browser takes to draw the page and to apply one second's changes.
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


def topology(nodes):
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


def browser_figures(url):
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
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    try:
        started = time.monotonic()
        driver.get(url)
        while not driver.execute_script("return Object.keys(state).length > 0"):
            time.sleep(0.05)
        drawn = time.monotonic() - started
        driver.execute_script("""
            window.applyMs = [];
            const shown = apply;
            apply = changes => { const t = performance.now(); shown(changes);
                                 applyMs.push(performance.now() - t); };""")
        time.sleep(10)
        times = driver.execute_script("return applyMs")
        return drawn, times
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--base-port", type=int, default=40000)
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="webwatch-"))
    up = None
    try:
        (work / "net.topo").write_text(topology(args.nodes))
        subprocess.run([str(REPO / "tools" / "ipnet"), "gen", str(work / "net.topo"),
                        str(work / "net"), "--base-port", str(args.base_port)], check=True,
                       stdout=subprocess.DEVNULL)
        up = subprocess.Popen([str(REPO / "tools" / "ipnet"), "up", str(work / "net"),
                               "--web", "127.0.0.1:0"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
        url = None
        for line in up.stdout:
            found = re.search(r"live at ((http://\S+/)\?token=(\S+))", line)
            if found:
                page_url, url, TOKEN["token"] = found.groups()
                break
            if "FAILED" in line or "not ready" in line:
                sys.exit(f"webwatch: the network did not start: {line.strip()}")
        if url is None:
            sys.exit("webwatch: the network did not start")
        threading.Thread(target=lambda: [None for _ in up.stdout], daemon=True).start()
        # Traffic that changes the rates of most line ends every second: every node sends a
        # test packet to r0 once a second.
        stop = threading.Event()

        def tick():
            while not stop.wait(1.0):
                up.stdin.write("all send 10.0.0.1 tick\n")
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
        print(f"network: {args.nodes} nodes; {args.seconds:g} s measured, {polls} rounds of "
              f"asking every node")
        print(f"console process CPU, all of it:     {(cpu1 - cpu0) / (t1 - t0) * 1000:7.1f} ms/s")
        print(f"  of which the rounds of asking:    "
              f"{(cost1['seconds'] - cost0['seconds']) / (t1 - t0) * 1000:7.1f} ms/s")
        print(f"wall time of one round:             {cost1['last_poll_wall'] * 1000:7.1f} ms")
        print(f"changes sent to a page:             "
              f"{(cost1['events_bytes'] - cost0['events_bytes']) / (t1 - t0):7.0f} bytes/s")
        print(f"  ceiling, the whole state a second: {len(whole):7d} bytes/s")
        started = time.monotonic()
        layout = get(url + "layout")
        print(f"layout a page loads once:           {len(layout):7d} bytes, "
              f"{len(json.loads(layout)['links'])} links, laid out in "
              f"{time.monotonic() - started:.1f} s")
        figures = browser_figures(page_url)
        stop.set()
        if figures and figures[1]:
            drawn, times = figures
            times.sort()
            print(f"browser: page drawn with its first state in {drawn:.2f} s; applying one "
                  f"second's changes: median {times[len(times) // 2]:.1f} ms, "
                  f"most {times[-1]:.1f} ms over {len(times)} updates")
        up.stdin.write("quit\n")
        up.stdin.close()
        up.wait(120)
    finally:
        if up is not None and up.poll() is None:
            up.terminate()  # ipnet stops its nodes on SIGTERM
            up.wait(120)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
