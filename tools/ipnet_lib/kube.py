"""`ipnet kube`: the manifests of one network on Kubernetes.

Every node becomes a Pod running the node program, a ConfigMap holding its configuration and a
Service named like the node with one UDP port per interface. The configurations are those of
`ipnet gen --place each`: every interface binds 0.0.0.0 at its port, and a neighbour is found by
its Service name, which the node resolves when it starts. No privilege, capability or network
plugin is needed: links are plain UDP between Services.

The node runs as a service (IPNODE_SHELL_SOCKET): its shell is served on a Unix socket inside
the pod, which `ipnet up --kube` reaches through `kubectl exec`; the pod is ready once that
socket exists, which the node makes only after every interface is bound. A pod that ends stays
ended (restartPolicy Never), as a node killed on one machine does."""

from pathlib import Path

import yaml

from . import generate, lnxread, placement, textfile, topology
from .forwarding import Network

SHELL_SOCKET = "/tmp/ipnode-shell.sock"
CONFIG_DIR = "/etc/ipnode"
CONFIG_FILE = "node.lnx"
NODE_USER = 10001
# How long a node waits for its neighbours' names: a Service's name exists once it is applied,
# a pod's (under podman) once that pod has started, which may take a while on a busy machine.
RESOLVE_SECONDS = 300
LABEL = "ipnode.node"
# First line of every manifest this tool writes; files that carry it may be replaced.
MARK = "# written by tools/ipnet kube"


LINUX_REFUSED = "a node on the Linux kernel does not run as a pod yet"


def kube_pod(node):
    """The Pod (and Service) of a node."""
    return placement.kube_name(node)


def _ports(text):
    """[(interface name, port)] of a configuration written by gen."""
    ports = []
    for line in text.splitlines():
        words = line.split()
        if len(words) >= 4 and words[0] == "interface":
            ports.append((words[1], int(words[3].rpartition(":")[2])))
    return ports


def config_map(ns, name, text):
    return {"apiVersion": "v1", "kind": "ConfigMap",
            "metadata": {"name": f"{name}-config", "namespace": ns, "labels": {LABEL: name}},
            "data": {CONFIG_FILE: text}}


def service(ns, name, ports):
    return {"apiVersion": "v1", "kind": "Service",
            "metadata": {"name": name, "namespace": ns, "labels": {LABEL: name}},
            "spec": {"selector": {LABEL: name},
                     "ports": [{"name": ifname, "protocol": "UDP", "port": port,
                                "targetPort": port} for ifname, port in ports]}}


def pod(ns, name, ports, image, log_level):
    args = ["ipnode", "-config", f"{CONFIG_DIR}/{CONFIG_FILE}"]
    if log_level:
        args += ["-log-level", log_level]
    return {"apiVersion": "v1", "kind": "Pod",
            "metadata": {"name": name, "namespace": ns, "labels": {LABEL: name}},
            "spec": {
                "hostname": name,
                "restartPolicy": "Never",
                "automountServiceAccountToken": False,
                "securityContext": {"runAsNonRoot": True, "runAsUser": NODE_USER,
                                    "runAsGroup": NODE_USER},
                "containers": [{
                    "name": "node",
                    "image": image,
                    "imagePullPolicy": "IfNotPresent",
                    "args": args,
                    "env": [{"name": "IPNODE_SHELL_SOCKET", "value": SHELL_SOCKET},
                            {"name": "IPNODE_RESOLVE_SECONDS", "value": str(RESOLVE_SECONDS)}],
                    "ports": [{"name": ifname, "containerPort": port, "protocol": "UDP"}
                              for ifname, port in ports],
                    "readinessProbe": {"exec": {"command": ["test", "-S", SHELL_SOCKET]},
                                       "periodSeconds": 1, "failureThreshold": 120},
                    "securityContext": {"privileged": False, "allowPrivilegeEscalation": False,
                                        "capabilities": {"drop": ["ALL"]},
                                        "runAsNonRoot": True, "runAsUser": NODE_USER},
                    "volumeMounts": [{"name": "config", "mountPath": CONFIG_DIR,
                                      "readOnly": True}],
                }],
                "volumes": [{"name": "config",
                             "configMap": {"name": f"{name}-config"}}],
            }}


def namespace(ns):
    return {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": ns}}


def _endpoint_word(line, index, replacement):
    words = line.split(" ")
    nonblank = [i for i, w in enumerate(words) if w]
    words[nonblank[index]] = replacement
    return " ".join(words)


def from_folder(directory):
    """{node: configuration} of the *.lnx files of a folder, moved to a machine per node: each
    interface binds 0.0.0.0 at its port, each neighbour is reached at its node's Service name.
    Raises TopologyError where a neighbour is no node of the folder (a kernel, a relay)."""
    confs, problems = lnxread.read_dir(directory)
    if not confs:
        problems.append(f"{directory}: no *.lnx files")
    problems += [f"{conf.path.name}: {LINUX_REFUSED}" for conf in confs.values() if conf.linux]
    if problems:  # the lines are rewritten below as the node reads them: only sound ones
        raise topology.TopologyError(problems)
    placement.each(topology.Topology(path=str(directory), roles=dict.fromkeys(confs)))
    owner = Network(confs).owner
    files = {}
    for name, conf in confs.items():
        try:
            lines = textfile.read(conf.path).split("\n")
        except textfile.TextFileError as err:  # a Kubernetes manifest is UTF-8 text
            problems.append(str(err))
            continue
        for neighbour in conf.neighbours:
            peer = owner.get(neighbour.endpoint)
            if peer is None:
                host, port = neighbour.endpoint
                problems.append(f"{conf.path.name}:{neighbour.line}: no node of {directory} "
                                f"binds {host}:{port}; only links between nodes run on "
                                "Kubernetes")
                continue
            lines[neighbour.line - 1] = _endpoint_word(
                lines[neighbour.line - 1], 3, f"{placement.kube_name(peer.node)}:{peer.endpoint[1]}")
        for number, line in enumerate(lines):
            if line.split(" ", 1)[0] == "interface":
                port = line.split()[3].rpartition(":")[2]
                lines[number] = _endpoint_word(line, 3, f"{placement.ANY}:{port}")
        files[name] = "\n".join(lines)
    if problems:
        raise topology.TopologyError(problems)
    return files


def manifests(source, ns, image, base_port=5000, rip=None, log_level=None):
    """{file name: [manifest]}: the namespace first, then one file per node. `source` is a
    topology file, or a folder of node configurations (see from_folder)."""
    if not placement.KUBE_NAME_RE.match(ns) or len(ns) > 63:
        raise topology.TopologyError([f"'{ns}' is not a Kubernetes namespace name "
                                      "(lower-case letters, digits and '-')"])
    path = Path(source)
    if path.is_dir():
        files = from_folder(path)
    else:
        files = generate.configurations(path, base_port, rip, placement.EACH)
        outside = files.plan.topology.outside
        if outside:
            raise topology.TopologyError([
                f"{path}:{line}: {name} is outside the folder; only links between nodes run "
                "on Kubernetes" for name, (_, line) in outside.items()])
        if files.linux:
            raise topology.TopologyError([f"{path}: {', '.join(sorted(files.linux))}: "
                                          f"{LINUX_REFUSED}"])
    out = {"00-namespace.yaml": [namespace(ns)]}
    for node, text in files.items():
        name = placement.kube_name(node)
        ports = _ports(text)
        out[f"{name}.yaml"] = [config_map(ns, name, text), service(ns, name, ports),
                               pod(ns, name, ports, image, log_level)]
    return out


class _Dumper(yaml.SafeDumper):
    """Writes a configuration (text of several lines) as a literal block, as it reads."""


_Dumper.add_representer(
    str, lambda dumper, text: dumper.represent_scalar(
        "tag:yaml.org,2002:str", text, style="|" if "\n" in text else None))


def dump(docs):
    """The YAML documents of one file."""
    return MARK + "\n" + yaml.dump_all(docs, Dumper=_Dumper, sort_keys=False,
                                        explicit_start=True)


def write(out_dir, files):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for stale in out.glob("*.yaml"):
        if stale.name not in files and stale.read_text(errors="replace").startswith(MARK):
            stale.unlink()
    for name, docs in files.items():
        (out / name).write_text(dump(docs))
