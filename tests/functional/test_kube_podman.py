"""The manifests of `ipnet kube` run for real: `podman kube play` with runc starts a pod per
node of h1 - r1 - h2 from ConfigMaps, the nodes find their neighbours by name, and a probe and a
file cross from h1 to h2 through r1. The image is made from this build's node program
(podman_image.py). podman and the network it makes live in a network namespace of the test's
own, so its bridge, firewall rules and forwarding setting go with it; the pods, the network and
the image are removed at the end. A Linux host's pod (linuxnode in the pod's own network
namespace, with NET_ADMIN, NET_RAW and MKNOD only) pings across a Linux router pod and an ipnode
router pod where podman lets them make their TUN devices."""

import fcntl
import os
import random
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BIN, Node, scaled
from ipnet_helpers import ipnet
from netns import Netns, Unavailable
import podman_image
from test_tcp_files import start_rf

TOPOLOGY = "host h1 h2\nrouter r1\nlink h1 r1\nlink r1 h2\n"
NODES = ("h1", "r1", "h2")
H2 = "10.1.0.2"
SHELL = "/tmp/ipnode-shell.sock"
# podman may set these limits for the containers here; crun cannot run containers here.
CONTAINERS_CONF = """[containers]
default_ulimits = ["nofile=20000:20000", "nproc=20000:20000"]
[engine]
runtime = "runc"
"""


class Pods:
    def __init__(self, ns, tmp_path):
        self.ns, self.tag = ns, f"localhost/ipnode-test:{os.getpid()}-{random.randrange(1 << 30)}"
        self.net = f"ipnode-test-{os.getpid()}"
        self.podman = ["podman", "--runtime", "runc"]
        self.files, self.made_pause = [], False

    def run(self, *args, timeout=120, check=True):
        done = self.ns.run(self.podman + list(args), timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"podman {' '.join(args)}: {done.stderr.strip()}")
        return done

    def pause_images(self):
        out = self.run("images", "--format", "{{.Repository}}:{{.Tag}}").stdout
        return {line for line in out.split() if "podman-pause" in line}

    def shell(self, node):
        return Node(None, name=node, wrap=lambda _: self.ns.argv(
            self.podman + ["exec", "-i", f"{node}-node", "socat", "-", f"UNIX-CONNECT:{SHELL}"]))

    def logs(self, node):
        done = self.run("logs", f"{node}-node", check=False)
        return done.stdout + done.stderr

    def ready(self, node):
        return self.run("exec", f"{node}-node", "test", "-S", SHELL, check=False).returncode == 0

    def play(self, tmp_path, topology, nodes):
        """Plays the manifests of `topology` (their nodes' files only: podman knows no
        Namespace) and waits until every pod is ready, or one has ended; returns the nodes of
        pods that ended."""
        topo = tmp_path / "net.topo"
        topo.write_text(topology)
        out = tmp_path / "manifests"
        done = ipnet("kube", topo, out, "--namespace", "lab", "--image", self.tag)
        assert done.returncode == 0, done.stderr
        play = tmp_path / "nodes.yaml"
        play.write_text("".join((out / f"{n}.yaml").read_text() for n in nodes))
        self.files.append(play)
        started = time.monotonic()
        self.run("kube", "play", "--network", self.net, play)
        deadline = time.monotonic() + scaled(60)
        for node in nodes:
            while not self.ready(node):
                if not self.running(node):
                    return [node]
                assert time.monotonic() < deadline, self.logs(node)
                time.sleep(0.1)
        print(f"pods up in {time.monotonic() - started:.1f} s")
        return []

    def running(self, node):
        state = self.run("inspect", "--format", "{{.State.Status}}", f"{node}-node",
                         check=False).stdout.strip()
        return state in ("running", "created", "configured", "initialized", "")


@pytest.fixture
def podman_turn():
    """podman's pods, images and pause image are the machine's, whatever the namespace, and the
    manifests name the pods by their nodes: test processes running at once take turns."""
    with open(Path(tempfile.gettempdir()) / "ipnode-test-podman.lock", "w") as lock:
        deadline = time.monotonic() + scaled(900)
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                assert time.monotonic() < deadline, "another test process kept podman"
                time.sleep(0.2)
        yield


@pytest.fixture
def pods(podman_turn, tmp_path, monkeypatch):
    for tool in ("podman", "runc", "catatonit", "socat", "tini"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed: no pods on this machine")
    conf = tmp_path / "containers.conf"
    conf.write_text(CONTAINERS_CONF)
    monkeypatch.setenv("CONTAINERS_CONF", str(conf))
    try:
        ns = Netns()
    except Unavailable as e:
        pytest.skip(f"no network namespace for podman: {e}")
    p = Pods(ns, tmp_path)
    pause_before = p.pause_images()
    try:
        try:
            podman_image.build(p.podman, BIN, tmp_path, p.tag)
        except subprocess.CalledProcessError as e:
            pytest.skip(f"podman cannot make an image here: {e.stderr.strip()}")
        probe = p.run("run", "--rm", "--network", "none", p.tag, "ipnode", "-h", check=False)
        if "Usage of ipnode" not in probe.stderr:
            pytest.skip(f"podman cannot run containers here: {probe.stderr.strip()[-500:]}")
        p.run("network", "create", p.net)
        yield p
    finally:
        for path in p.files:
            p.run("kube", "down", path, check=False)
        p.run("network", "rm", "-f", p.net, check=False)
        p.run("rmi", "-f", p.tag, check=False)
        for image in p.pause_images() - pause_before:
            p.run("rmi", "-f", image, check=False)
        ns.close()


def test_pods_find_each_other_by_name_and_carry_a_probe_and_a_file(pods, tmp_path):
    assert pods.play(tmp_path, TOPOLOGY, NODES) == [], pods.logs(NODES[0])

    shells = {node: pods.shell(node) for node in ("h1", "h2")}
    try:
        h1, h2 = shells["h1"], shells["h2"]
        seen = f"Src: 10.0.0.1, Dst: {H2}, TTL:  30, Data:  probe".encode()

        def probe_arrived():
            h1.cmd(f"send {H2} probe")
            return h2.out.wait_for(lambda d: seen in d, 0.5)

        assert h1.wait_until(probe_arrived, timeout=30, interval=0.1), h2.stdout()

        data = random.Random(1).randbytes(200_000)
        (tmp_path / "sent").write_bytes(data)
        subprocess.run(["podman", "cp", tmp_path / "sent", "h1-node:/tmp/sent"], check=True,
                       timeout=scaled(60))
        mark = start_rf(h2, "/tmp/received", 7000)
        smark = h1.cmd(f"sf /tmp/sent {H2} 7000")
        h2.expect(f"recvfile done:  read {len(data)} bytes total\n", start=mark, timeout=60)
        h1.expect(f"Sent {len(data)} total bytes\n", start=smark, timeout=30)
        subprocess.run(["podman", "cp", "h2-node:/tmp/received", tmp_path / "received"],
                       check=True, timeout=scaled(60))
        assert (tmp_path / "received").read_bytes() == data
    finally:
        for shell in shells.values():
            shell.stop()


def test_a_linux_host_pod_pings_across_linux_and_ipnode_router_pods(pods, tmp_path):
    ended = pods.play(tmp_path, "host h1\nrouter r1\nlinux router k1\nlinux host h2\n"
                      "link h1 r1\nlink r1 k1\nlink k1 h2\n", ("h1", "r1", "k1", "h2"))
    if ended:
        why = pods.logs(ended[0]).strip().splitlines()
        pytest.skip(f"podman does not let a Linux node's pod make its devices here: "
                    f"{why[-1] if why else 'no reason given'}")
    h2 = pods.shell("h2")
    try:
        def pinged():
            mark = h2.cmd("ping -c 1 -W 1 10.0.0.1 >/dev/null; echo ping-$?")
            h2.expect("ping-", start=mark, timeout=10)
            return "ping-0" in h2.stdout(mark)

        assert h2.wait_until(pinged, timeout=30, interval=0.2), h2.stdout()
        # What the routes of the virtual network do not take goes nowhere, not into the pods'
        # network: k1 says so.
        mark = h2.cmd("ping -c 1 -W 1 10.7.0.1")
        out = h2.expect("[exit 1]", start=mark, timeout=10)
        assert "From 10.2.0.1 icmp_seq=1 Destination Host Unreachable" in out, out
    finally:
        h2.stop()
