"""`ipnet kube`: the manifests of every network in nets/, read back and checked as Kubernetes
would take them, and the node's own reading of every configuration they carry."""

import re
import subprocess
import sys

import pytest
import yaml

from conftest import BIN, REPO
from ipnet_helpers import CHAIN, ipnet

sys.path.insert(0, str(REPO / "tools"))
from ipnet_lib import check, lnxread  # noqa: E402

DNS_LABEL = re.compile(r"[a-z]([-a-z0-9]*[a-z0-9])?\Z")
# Networks with a peer that is no node (the kernel, a relay, BIRD): refused, naming the line.
NOT_NODES_ONLY = {"impaired-link", "kernel-link", "rip-bird"}
NETS = sorted(p for p in (REPO / "nets").iterdir() if p.is_dir())


def manifests(out):
    docs = []
    for path in sorted(out.glob("*.yaml")):
        docs += [d for d in yaml.safe_load_all(path.read_text()) if d is not None]
    return docs


def by_kind(docs, kind):
    return {d["metadata"]["name"]: d for d in docs if d["kind"] == kind}


def check_structure(docs, ns, image, tmp_path):
    assert [d for d in docs if d["kind"] == "Namespace"] == [
        {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": ns}}]
    pods, services, maps = (by_kind(docs, k) for k in ("Pod", "Service", "ConfigMap"))
    assert pods and set(services) == set(pods)
    assert set(maps) == {f"{name}-config" for name in pods}
    folder = tmp_path / "configs"
    folder.mkdir()
    for name, pod in pods.items():
        assert DNS_LABEL.match(name) and len(name) <= 63, name
        assert all(d["metadata"]["namespace"] == ns for d in (pod, services[name]))
        spec = pod["spec"]
        assert spec["restartPolicy"] == "Never"
        (container,) = spec["containers"]
        assert container["image"] == image
        security = container["securityContext"]
        assert security["privileged"] is False and security["allowPrivilegeEscalation"] is False
        linux = container["args"][0] == "linuxnode"
        if linux:  # root of its container with the network's capabilities only: see below
            assert set(maps[f"{name}-config"]["data"]) == {"node.linux"}
        else:
            assert spec["securityContext"]["runAsNonRoot"] is True
            assert spec["securityContext"]["runAsUser"] != 0
            assert security["capabilities"] == {"drop": ["ALL"]}
        assert all(set(v) == {"name", "configMap"} for v in spec["volumes"])  # no host path
        assert "readinessProbe" in container
        # The Service reaches this pod, one UDP port per interface, as its container has them.
        assert services[name]["spec"]["selector"].items() <= pod["metadata"]["labels"].items()
        ports = {(p["port"], p["targetPort"], p["protocol"])
                 for p in services[name]["spec"]["ports"]}
        assert ports == {(p["containerPort"], p["containerPort"], "UDP")
                         for p in container["ports"]}
        (volume,) = spec["volumes"]
        assert volume["configMap"]["name"] == f"{name}-config"
        ((key, text),) = maps[f"{name}-config"]["data"].items()
        (folder / f"{name}{key.removeprefix('node')}").write_text(text)
    confs, problems = lnxread.read_dir(folder)
    assert not problems
    for name, conf in confs.items():
        bound = {port for _, port in conf.endpoints}
        ports = {p["containerPort"] for p in pods[name]["spec"]["containers"][0]["ports"]}
        assert bound == ports and all(host == "0.0.0.0" for host, _ in conf.endpoints)
        for neighbour in conf.neighbours:
            host, port = neighbour.endpoint
            assert host in services, f"{name}: no Service {host}"
            assert port in {p["port"] for p in services[host]["spec"]["ports"]}
    # The neighbours agree and every address is reached, names taken as the nodes' Services.
    found, _ = check.problems_of(confs)
    assert not found
    return confs


@pytest.mark.parametrize("net", NETS, ids=lambda p: p.name)
def test_manifests_of_every_network(net, tmp_path):
    out = tmp_path / "manifests"
    result = ipnet("kube", net, out, "--namespace", "lab-1", "--image", "ipnode:test")
    if net.name in NOT_NODES_ONLY:
        assert result.returncode == 2
        assert re.search(r"\.lnx:\d+: no node of .* binds 127\.0\.0\.1:\d+", result.stderr)
        assert not out.exists()
        return
    assert result.returncode == 0, result.stderr
    confs = check_structure(manifests(out), "lab-1", "ipnode:test", tmp_path)
    assert set(confs) == {p.stem for p in net.glob("*.lnx")}


def test_manifests_of_a_topology_with_rip(tmp_path):
    topo = tmp_path / "chain.topo"
    topo.write_text(CHAIN)
    out = tmp_path / "manifests"
    result = ipnet("kube", topo, out, "--namespace", "chain", "--image", "reg/ipnode:1",
                   "--routing", "rip", "--rip-timers", "1,6,4")
    assert result.returncode == 0, result.stderr
    confs = check_structure(manifests(out), "chain", "reg/ipnode:1", tmp_path)
    assert confs["r1"].speaks_rip and confs["r1"].rip_timers == (1, 6, 4)


def test_the_node_reads_every_configuration_the_manifests_carry(tmp_path):
    """Names resolve only inside a cluster: the node stops at the first, naming its line."""
    out = tmp_path / "manifests"
    assert ipnet("kube", REPO / "nets" / "ring", out, "--namespace", "ring", "--image",
                 "x").returncode == 0
    for name, conf in by_kind(manifests(out), "ConfigMap").items():
        path = tmp_path / f"{name}.lnx"
        path.write_text(conf["data"]["node.lnx"])
        text = path.read_text().splitlines()
        first = next(n for n, line in enumerate(text, 1) if line.startswith("neighbor"))
        host = text[first - 1].split()[3].rpartition(":")[0]
        # No name lookup leaves this machine: the node runs in a namespace of its own.
        done = subprocess.run(["unshare", "-n", BIN, "-config", path], capture_output=True,
                              text=True, timeout=30, env={"IPNODE_RESOLVE_SECONDS": "0"})
        assert done.returncode == 2, done.stderr
        assert done.stderr.startswith(f"Line {first}: host name {host} did not resolve to an "
                                      "IPv4 address within 0 s ("), done.stderr


@pytest.mark.parametrize("args,complaint", [
    (["--namespace", "Lab"], "'Lab' is not a Kubernetes namespace name"),
    (["--namespace", "lab", "--routing", "ospf"], "invalid choice"),
])
def test_bad_arguments_are_refused(tmp_path, args, complaint):
    result = ipnet("kube", REPO / "nets" / "two-hosts", tmp_path / "m", "--image", "x", *args)
    assert result.returncode == 2 and complaint in result.stderr


def test_a_linux_node_is_a_pod_with_the_network_capabilities_only(tmp_path):
    topo = tmp_path / "mixed.topo"
    topo.write_text("linux host h2\nlinux router k1\nhost h1\nrouter r1\n"
                    "link h1 r1\nlink r1 k1\nlink k1 h2\n")
    out = tmp_path / "manifests"
    result = ipnet("kube", topo, out, "--namespace", "mixed", "--image", "ipnode:1")
    assert result.returncode == 0, result.stderr
    docs = manifests(out)
    confs = check_structure(docs, "mixed", "ipnode:1", tmp_path)
    assert {n for n, c in confs.items() if c.linux} == {"h2", "k1"}
    pods = by_kind(docs, "Pod")
    for name, router in (("h2", False), ("k1", True)):
        spec = pods[name]["spec"]
        (container,) = spec["containers"]
        assert container["args"] == ["linuxnode", "--config", "/etc/ipnode/node.linux",
                                     "--in-pod", "--socket", "/tmp/ipnode-shell.sock"] + (
                                         ["--forward"] if router else [])
        assert container["securityContext"] == {
            "privileged": False, "allowPrivilegeEscalation": False,
            "capabilities": {"drop": ["ALL"], "add": ["NET_ADMIN", "NET_RAW", "MKNOD"]},
            "runAsNonRoot": False, "runAsUser": 0, "runAsGroup": 0}
        assert spec["securityContext"] == {"sysctls": [
            {"name": "net.ipv4.ip_unprivileged_port_start", "value": "0"}]}
        assert container["readinessProbe"] == pods["h1"]["spec"]["containers"][0][
            "readinessProbe"]
    # The same from the folder gen writes.
    assert ipnet("gen", topo, tmp_path / "net", "--place", "each").returncode == 0
    again = tmp_path / "again"
    assert ipnet("kube", tmp_path / "net", again, "--namespace", "mixed", "--image",
                 "ipnode:1").returncode == 0
    assert by_kind(manifests(again), "Pod") == pods


@pytest.mark.parametrize("from_folder", [False, True])
def test_a_linux_router_speaking_rip_is_refused(tmp_path, from_folder):
    topo = tmp_path / "rip.topo"
    topo.write_text("linux router k1\nhost h1 h2\nlink h1 k1\nlink k1 h2\n")
    source = topo
    if from_folder:
        source = tmp_path / "net"
        assert ipnet("gen", topo, source, "--routing", "rip").returncode == 0
    result = ipnet("kube", source, tmp_path / "m", "--namespace", "lab", "--image", "x",
                   "--routing", "rip")
    assert result.returncode == 2
    assert "a Linux router that speaks RIP (BIRD) does not run as a pod yet" in result.stderr
