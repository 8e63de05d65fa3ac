"""`ipnet up --kube`: the console drives nodes that run as services, their shells on sockets,
as in pods. kubectl is a stand-in here (fakes/kubectl) that reaches nodes of this machine; the
nodes themselves, their shell sockets and the console are the real ones."""

import os
import subprocess
import time

import pytest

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
