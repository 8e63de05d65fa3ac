"""`ipnet up --kube`: the console drives nodes that run as services, their shells on sockets,
as in pods. kubectl is a stand-in here (fakes/kubectl) that reaches nodes of this machine; the
nodes themselves, their shell sockets and the console are the real ones."""

import os
import subprocess
import time

import pytest

from pathlib import Path

from conftest import BIN, REPO, scaled
from ipnet_helpers import CHAIN, IPNET, gen

FAKE = REPO / "tests" / "functional" / "fakes" / "kubectl"


@pytest.fixture
def service_net(tmp_path):
    """The chain as services: each node with no input, its shell on NODE.sock."""
    folder = gen(tmp_path, CHAIN)
    state = tmp_path / "kube"
    state.mkdir()
    procs = {}
    for conf in sorted(folder.glob("*.lnx")):
        (state / conf.name).write_text(conf.read_text())
        env = dict(os.environ, IPNODE_SHELL_SOCKET=str(state / f"{conf.stem}.sock"))
        proc = subprocess.Popen([BIN, "-config", conf], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        procs[conf.stem] = proc
        (state / f"{conf.stem}.pid").write_text(str(proc.pid))
    yield state, procs
    for proc in procs.values():
        proc.kill()
        proc.wait()


def up_kube(state, script, tmp_path):
    path = tmp_path / "script"
    path.write_text(script)
    for name in ("h1", "h2", "r1", "r2"):
        wait_for_socket(state / f"{name}.sock")
    return subprocess.run([IPNET, "up", "--kube", "lab", "--kubectl", FAKE, "--script", path],
                          capture_output=True, text=True, timeout=scaled(120),
                          env=dict(os.environ, FAKE_KUBE=str(state)))


def wait_for_socket(path):
    deadline = time.monotonic() + scaled(10)
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert path.exists()


PROBE = ("expect h2 Src: 10.0.0.1, Dst: 10.2.0.2, TTL:  29, Data:  {0} "
         "--timeout 10 --every 0.5 h1 send 10.2.0.2 {0}\n")


def test_a_script_runs_on_service_nodes_and_they_outlive_the_console(service_net, tmp_path):
    state, procs = service_net
    first = up_kube(state, PROBE.format("one") + "r1 li\n", tmp_path)
    assert "ipnet: script passed: 1 expect(s) met, no node died" in first.stdout, \
        first.stdout + first.stderr
    assert "ipnet: 4 nodes of namespace lab" in first.stdout
    assert "r1| " in first.stdout and "10.0.0.2/24" in first.stdout
    # The console has gone; the nodes serve the next one.
    second = up_kube(state, PROBE.format("two") + "kill r2\n", tmp_path)
    assert "ipnet: script passed: 1 expect(s) met, no node died" in second.stdout, \
        second.stdout + second.stderr
    # kill deletes the pod: here its node ends.
    assert procs["r2"].wait(timeout=scaled(10)) == -9
    assert all(procs[n].poll() is None for n in ("h1", "h2", "r1"))


def test_a_linux_node_on_its_socket_is_driven_like_a_local_one(tmp_path):
    """linuxnode serving its command lines on a socket, as in its pod; a line ending in '&'
    outlives its client, and each console's lines get their own output and status."""
    check = subprocess.run([Path(BIN).parent / "linuxnode", "--check"], capture_output=True,
                           text=True, timeout=scaled(20))
    if check.returncode != 0:
        pytest.skip(f"a Linux node cannot be made here: {check.stderr.strip()}")
    folder = gen(tmp_path, "host h1\nlinux host k1\nrouter r1\nlink h1 r1\nlink r1 k1\n")
    state = tmp_path / "kube"
    state.mkdir()
    procs = []
    try:
        for conf in sorted([*folder.glob("*.lnx"), *folder.glob("*.linux")]):
            (state / conf.name).write_text(conf.read_text())
            sock = state / f"{conf.stem}.sock"
            if conf.suffix == ".linux":
                argv, env = [Path(BIN).parent / "linuxnode", "--config", conf, "--socket",
                             sock], None
            else:
                argv, env = [BIN, "-config", conf], dict(os.environ, IPNODE_SHELL_SOCKET=str(sock))
            procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                          env=env, cwd=tmp_path))
            (state / f"{conf.stem}.pid").write_text(str(procs[-1].pid))
        for name in ("h1", "k1", "r1"):
            wait_for_socket(state / f"{name}.sock")
        assert oct((state / "k1.sock").stat().st_mode & 0o777) == "0o600"
        script = tmp_path / "script"
        script.write_text("expect k1 ping-0 --timeout 10 --every 0.5 k1 ping -c 1 -W 1 10.0.0.1 "
                          ">/dev/null; echo ping-$?\n"
                          "k1 sleep 600 &\n"
                          "k1 echo first; exit 3\n"
                          "expect k1 [exit 3] --timeout 10\n")
        run = [IPNET, "up", "--kube", "lab", "--kubectl", FAKE, "--script", script]
        env = dict(os.environ, FAKE_KUBE=str(state))
        for _ in range(2):  # the node serves the next console as it served the first
            done = subprocess.run(run, capture_output=True, text=True, timeout=scaled(120),
                                  env=env)
            assert "ipnet: script passed: 2 expect(s) met, no node died" in done.stdout, \
                done.stdout + done.stderr
            assert "k1| first\n" in done.stdout and "k1| [exit 0]" in done.stdout
        assert all(proc.poll() is None for proc in procs)
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait(timeout=scaled(10))
    assert not (state / "k1.sock").exists()  # the node removes its socket when it ends
