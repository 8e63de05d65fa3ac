"""`ipnet up --kube NS`: the console of a network that runs in a Kubernetes namespace (written
by `ipnet kube`, started with `kubectl apply`). Each node's shell is reached with `kubectl exec`
on the Unix socket the node serves it on; lines go and come as with a local node, so the same
console language and scripts work. The network keeps running after the console ends: deleting
the namespace ends it."""

import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from . import kube, launch, lnxread
from .console import Console
from .nodeproc import NodeProcess

READY_TIMEOUT = 120.0


def _kubectl(kubectl, ns, *args, timeout=60):
    return subprocess.run([kubectl, "-n", ns, *args], capture_output=True, text=True,
                          timeout=timeout)


class KubeNode(NodeProcess):
    """One node's shell through `kubectl exec`: a local NodeProcess to the console, whose
    process is kubectl rather than the node."""

    def __init__(self, kubectl, ns, conf, cond, on_line, on_exit):
        self.kubectl, self.ns = kubectl, ns
        self._start(conf, [kubectl, "-n", ns, "exec", "-i", kube.kube_pod(conf.name), "-c",
                           "node", "--", "socat", "-", f"UNIX-CONNECT:{kube.SHELL_SOCKET}"],
                    None, cond, on_line, on_exit)

    def ready(self):
        return True  # the pods' readiness was awaited before

    def kill(self):
        """Deletes the node's pod at once; it is not restarted (restartPolicy Never)."""
        self.exit_expected = True
        _kubectl(self.kubectl, self.ns, "delete", "pod", kube.kube_pod(self.name),
                 "--grace-period=0", "--force", "--wait=false")


def _nodes(kubectl, ns, folder):
    """{node: NodeConf} of the pods of the namespace, their configurations read from their
    ConfigMaps into `folder`; or an error text."""
    got = _kubectl(kubectl, ns, "get", "configmaps", "-l", kube.LABEL, "-o",
                   "jsonpath={range .items[*]}{.metadata.labels.ipnode\\.node}{\"\\n\"}{end}")
    if got.returncode != 0:
        return None, got.stderr.strip() or f"kubectl exited with status {got.returncode}"
    confs = {}
    for name in sorted(got.stdout.split()):
        text = _kubectl(kubectl, ns, "get", "configmap", f"{name}-config", "-o",
                        "jsonpath={.data.node\\.lnx}")
        if text.returncode != 0:
            return None, text.stderr.strip()
        path = Path(folder) / f"{name}.lnx"
        path.write_text(text.stdout)
        conf, problems = lnxread.read(path)
        if problems:
            return None, "; ".join(problems)
        confs[name] = conf
    if not confs:
        return None, f"no ipnode nodes in namespace {ns}"
    return confs, None


def up(args):
    kubectl = args.kubectl
    folder = Path(tempfile.mkdtemp(prefix=f"ipnet-{args.kube}-"))
    try:
        confs, why = _nodes(kubectl, args.kube, folder)
    except (OSError, subprocess.TimeoutExpired) as err:
        confs, why = None, str(err)
    if confs is None:
        print(f"ipnet: {why}", file=sys.stderr)
        return 2
    try:
        script = launch.read_script(args.script)
    except ValueError as err:
        print(f"ipnet: {err}", file=sys.stderr)
        return 2
    waited = _kubectl(kubectl, args.kube, "wait", "--for=condition=Ready", "pod", "-l",
                      kube.LABEL, f"--timeout={READY_TIMEOUT:g}s", timeout=READY_TIMEOUT + 10)
    if waited.returncode != 0:
        print(f"ipnet: pods not ready within {READY_TIMEOUT:g} s: {waited.stderr.strip()}",
              file=sys.stderr)
        return 1
    cond = threading.Condition()
    console = Console({}, cond, script_mode=bool(script is not None))
    nodes = console.nodes
    try:
        for name, conf in confs.items():
            nodes[name] = KubeNode(kubectl, args.kube, conf, cond, console.on_line,
                                   console.on_exit)
        with cond:
            console.watching = True
        console.say(f"ipnet: {len(nodes)} nodes of namespace {args.kube} (kubectl's errors in "
                    f"{folder}/NODE.log)")
        launch.drive(console, script)
    except KeyboardInterrupt:
        console.say("ipnet: interrupted")
    finally:
        launch._stop(console, nodes)  # ends the shells' connections only: the pods run on
    return console.verdict()
