"""Linux nodes: hosts and routers whose IP stack is the kernel's (tools/linuxnode), started by
`ipnet up` beside ipnode routers and running ordinary programs (curl, a web server, traceroute,
socat). The networks run as an unprivileged user (uid 65534) wherever the test says so: the
node then lives in a user namespace of its own."""

import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BIN, free_port_range, scaled
from ipnet_helpers import IPNET, eventually, gen, processes_in

LINUXNODE = Path(BIN).parent / "linuxnode"
NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]

# A Linux client and web server with three ipnode routers between them:
# client 10.2.0.1 - r1 - 10.0.0.0/24 - r2 - 10.1.0.0/24 - r3 - 10.3.0.2 web
THREE_ROUTERS = """\
linux host client web
line r 3
link client r1
link r3 web
"""
WEB = "10.3.0.2"
# An ipnode host beside a Linux host on one router.
MIXED = """\
router r1
host h1
linux host k1
link h1 r1
link r1 k1
"""
K1, H1 = "10.1.0.2", "10.0.0.1"


def _unprivileged_refusal():
    if os.geteuid() != 0:
        return None  # already unprivileged: the test runs as it is
    check = subprocess.run([*AS_NOBODY, str(LINUXNODE), "--check"], capture_output=True,
                           text=True, timeout=scaled(20))
    return check.stderr.strip() if check.returncode != 0 else None


@pytest.fixture
def unprivileged(tmp_path):
    """A folder the unprivileged user owns; skips where the machine forbids what a Linux node
    needs without privilege. Yields (folder, the command prefix that runs as that user)."""
    refusal = _unprivileged_refusal()
    if refusal:
        pytest.skip(f"a Linux node cannot be made without privilege here: {refusal}")
    folder = Path(tempfile.mkdtemp(prefix="ipnet-linux-"))
    os.chmod(folder, 0o755)
    try:
        yield folder, (AS_NOBODY if os.geteuid() == 0 else [])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _hand_over(folder):
    """Gives the generated files to the unprivileged user."""
    if os.geteuid() == 0:
        for path in [folder, *folder.rglob("*")]:
            os.chown(path, NOBODY, NOBODY)


def _up(folder, script, prefix=(), timeout=120, extra=()):
    path = folder.parent / f"{folder.name}.script"
    path.write_text(script)
    os.chmod(path, 0o644)
    return subprocess.run([*prefix, str(IPNET), "up", str(folder), "--script", str(path),
                           "--node", BIN, *extra], capture_output=True, text=True,
                          timeout=scaled(timeout))


def _expect(node, text, seconds=20):
    return f"expect {node} {text} --timeout {scaled(seconds):g}\n"


def _assert_passed(result, folder, expects):
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"ipnet: script passed: {expects} expect(s) met, no node died" in result.stdout
    _assert_nothing_left(folder)


def _assert_nothing_left(folder):
    """No process of the network, and so none of its namespaces and devices, outlives it."""
    assert processes_in(folder) == []
    assert list(folder.glob("*.pid")) == []


def _network(tmp_path, owner, topology):
    folder = gen(tmp_path, topology)
    target = owner / folder.name
    shutil.copytree(folder, target)
    _hand_over(owner)
    return target


def test_curl_fetches_a_file_byte_for_byte_and_traceroute_names_each_router(tmp_path,
                                                                              unprivileged):
    owner, prefix = unprivileged
    folder = _network(tmp_path, owner, THREE_ROUTERS)
    data = os.urandom(200_000)
    (folder / "blob").write_bytes(data)
    _hand_over(owner)
    script = (
        "web python3 -m http.server 8000 >/dev/null 2>&1 &\n"
        f"client curl -s -o got --retry 20 --retry-connrefused --retry-delay 1 "
        f"http://{WEB}:8000/blob; echo curl-$?\n"
        + _expect("client", "curl-0", 40)
        + "client id -u; readlink /proc/self/ns/net\n"
        + f"client traceroute -n -q 1 -w 2 {WEB}; echo trace-$?\n"
        + _expect("client", "trace-0", 60)
    )
    result = _up(folder, script, prefix)
    _assert_passed(result, folder, 2)
    assert (folder / "got").read_bytes() == data
    lines = result.stdout.splitlines()
    hops = [line.split()[1:3] for line in lines if line.startswith("client|  ")]
    # Each ipnode router answers from the interface the probe came in on, then the server.
    assert hops == [["1", "10.2.0.2"], ["2", "10.0.0.2"], ["3", "10.1.0.2"], ["4", WEB]]
    if prefix:  # the user stays itself, in a network namespace of its own
        assert f"client| {NOBODY}" in lines
    own = os.readlink("/proc/self/ns/net")
    assert not any(line == f"client| {own}" for line in lines)


def test_an_ipnode_host_sends_to_and_receives_from_kernel_sockets(tmp_path, unprivileged):
    owner, prefix = unprivileged
    folder = _network(tmp_path, owner, MIXED)
    sent, back = os.urandom(300_000), os.urandom(250_000)
    (folder / "to-kernel.bin").write_bytes(sent)
    (folder / "from-kernel.bin").write_bytes(back)
    _hand_over(owner)
    script = (
        "k1 socat -u TCP-LISTEN:9000,reuseaddr OPEN:got.bin,creat,trunc &\n"
        "k1 until ss -ltn | grep -q :9000; do sleep 0.1; done; echo listening\n"
        + _expect("k1", "listening")
        + f"h1 sf to-kernel.bin {K1} 9000\n"
        + _expect("h1", f"Sent {len(sent)} total bytes", 60)
        + "h1 rf received.bin 9001\n"
        + f"k1 socat -u OPEN:from-kernel.bin TCP:{H1}:9001,retry=20,interval=0.5\n"
        + _expect("h1", f"recvfile done:  read {len(back)} bytes total", 60)
        + _expect("k1", "[exit 0]")
        + "k1 cmp got.bin to-kernel.bin && echo same\n"
        + _expect("k1", "same")
    )
    result = _up(folder, script, prefix)
    _assert_passed(result, folder, 5)
    assert (folder / "received.bin").read_bytes() == back


def test_a_killed_linux_node_takes_its_programs_along_and_restarts(tmp_path, unprivileged):
    owner, prefix = unprivileged
    folder = _network(tmp_path, owner, MIXED)
    script = (
        # /proc is the machine's: it names the sleeper by its pid out here.
        "k1 sh -c 'readlink /proc/self > sleeper; exec sleep 1000' &\n"
        + _expect("k1", "[exit 0]")
        + "kill k1\n"
        + "wait 1\n"
        + "restart k1\n"
        + "k1 ping -c 1 -W 2 " + H1 + "\n"
        + _expect("k1", "1 received")
        + "nodes\n"
    )
    result = _up(folder, script, prefix)
    _assert_passed(result, folder, 2)
    assert "ipnet: k1 started again (pid " in result.stdout
    assert "k1 " in result.stdout and "running" in result.stdout
    # The sleep of the first k1 ended with it, not with the network.
    sleeper = (folder / "sleeper").read_text().split()
    assert sleeper and not any(Path(f"/proc/{pid}").exists() for pid in sleeper)


def test_up_refuses_a_network_whose_linux_nodes_cannot_be_made(tmp_path):
    """Here /dev/net/tun is hidden by a mount namespace of the test's own: ipnet names the node
    and the reason in one line and starts no node at all."""
    if os.geteuid() != 0:
        pytest.skip("hiding /dev/net/tun takes a mount namespace, which needs root here")
    folder = gen(tmp_path, MIXED)
    (tmp_path / "s").write_text("nodes\n")
    result = subprocess.run(
        ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /dev/net && exec "$@"', "sh",
         str(IPNET), "up", str(folder), "--script", str(tmp_path / "s"), "--node", BIN],
        capture_output=True, text=True, timeout=scaled(60))
    assert result.returncode == 2, result.stdout + result.stderr
    assert result.stdout == ""
    assert result.stderr.splitlines() == [
        "ipnet: k1 cannot run on the Linux kernel here: cannot open /dev/net/tun: No such file "
        "or directory"]
    assert list(folder.glob("*.log")) == []  # no node was started


def test_exec_runs_a_command_in_a_running_linux_node(tmp_path):
    folder = gen(tmp_path, MIXED)
    (tmp_path / "s").write_text(f"wait {scaled(60):g}\n")
    run = subprocess.Popen([str(IPNET), "up", str(folder), "--script", str(tmp_path / "s"),
                            "--node", BIN], stdout=subprocess.PIPE, text=True)
    try:
        assert "nodes up in" in run.stdout.readline()
        done = subprocess.run([str(IPNET), "exec", str(folder), "k1", "--", "sh", "-c",
                               f"ping -c 1 -W 2 {H1} >/dev/null && ip -br addr show if0; "
                               "exit 3"], capture_output=True, text=True, timeout=scaled(30))
        assert done.returncode == 3, done.stderr
        assert done.stdout.split()[:3] == ["if0", "UNKNOWN", f"{K1}/24"]
        wrong = subprocess.run([str(IPNET), "exec", str(folder), "h1"], capture_output=True,
                               text=True, timeout=scaled(30))
        assert wrong.returncode == 1
        assert wrong.stderr == f"ipnet exec: h1 is no Linux node of {folder} (Linux nodes " \
                               "there: k1)\n"
    finally:
        run.terminate()
        run.wait(timeout=scaled(30))
    _assert_nothing_left(folder)


def test_iperf3_through_a_shaped_link_measures_its_rate(tmp_path, unprivileged):
    """iperf3 between two Linux hosts through an ipnode router, across a link of rate=10mbit
    delay=20ms: the receiver measures 10 Mbit/s within 5% (TCP's payload is 1448 of every
    1500 bytes the link carries, so 9.65 Mbit/s when the link is exact)."""
    owner, prefix = unprivileged
    folder = _network(tmp_path, owner, "linux host client server\nrouter r1\n"
                                       "link client r1 rate=10mbit delay=20ms\nlink r1 server\n")
    script = (
        "server iperf3 -s -1 -D\n"
        "server until ss -ltn | grep -q :5201; do sleep 0.1; done; echo listening\n"
        + _expect("server", "listening")
        # Two seconds of slow start left out of the figure.
        + "client iperf3 -c 10.1.0.2 -t 8 -O 2 -J > iperf.json; echo iperf-$?\n"
        + _expect("client", "iperf-0", 60)
        + "client ping -c 3 -i 0.2 10.1.0.2 | tail -1\n"
        + _expect("client", "rtt min/avg/max/mdev")
    )
    result = _up(folder, script, prefix)
    _assert_passed(result, folder, 3)
    received = json.loads((folder / "iperf.json").read_text())["end"]["sum_received"]
    assert abs(received["bits_per_second"] / 10e6 - 1) <= 0.05, received
    rtt = next(line for line in result.stdout.splitlines() if line.startswith("client| rtt"))
    assert float(rtt.split("=")[1].split("/")[0]) >= 40  # 20 ms each way


# A ring of ipnode RIP routers with a Linux router k1 (BIRD) joined to r1 and r2, and an ipnode
# host h1 behind k1 (10.5.0.0/24).
RIP_RING = """\
ring r 3
linux router k1
host h1
link r1 k1
link r2 k1
link k1 h1
"""


def test_a_bird_router_speaks_rip_with_the_nodes_and_its_routes_go_when_it_dies(tmp_path,
                                                                               unprivileged):
    if shutil.which("bird") is None:
        pytest.skip("BIRD is not installed (Debian package bird2)")
    owner, prefix = unprivileged
    folder = gen(tmp_path, RIP_RING, extra=("--routing", "rip", "--rip-timers", "1,6,4"))
    target = owner / folder.name
    shutil.copytree(folder, target)
    _hand_over(owner)
    folder = target
    assert (folder / "k1.bird.conf").is_file()
    script = (
        # r3 reaches h1's link only through k1; k1 learns r3's links from the nodes.
        "expect r3 10.5.0.0/24 --timeout 20 --every 1 r3 lr\n"
        "expect k1 10.1.0.0/24 via --timeout 20 --every 1 k1 ip route show proto bird\n"
        "r3 send 10.5.0.2 through-bird\n"
        + _expect("h1", "Data:  through-bird")
        + "kill k1\n"
        f"wait {scaled(12):g}\n"
        "r3 lr\n"
        + _expect("r3", "LOCAL:if1")
    )
    result = _up(folder, script, prefix)
    _assert_passed(result, folder, 4)
    after = result.stdout.split("ipnet> kill k1", 1)[1]
    assert "10.5.0.0/24" not in after


def test_tmux_gives_a_linux_node_a_shell_inside_it(tmp_path):
    if shutil.which("tmux") is None:
        pytest.skip("tmux is not installed")
    # A tmux server of the test's own, ended at the end.
    server = tempfile.mkdtemp(prefix="ipnet-tmux-")
    env = {**{k: v for k, v in os.environ.items() if k != "TMUX"}, "TMUX_TMPDIR": server}
    folder = gen(tmp_path, MIXED)
    try:
        up = subprocess.run([str(IPNET), "up", str(folder), "--tmux", "--node", BIN], env=env,
                            capture_output=True, text=True, timeout=scaled(60))
        assert up.returncode == 0, up.stderr
        subprocess.run(["tmux", "send-keys", "-t", f"={folder.name}:k1",
                        f"ping -c 1 -W 2 {H1} >/dev/null && ip -br addr show if0 > seen",
                        "Enter"], env=env, check=True)
        assert eventually(lambda: (folder / "seen").exists()
                          and (folder / "seen").read_text().split()[2:3] == [f"{K1}/24"], 20)
        down = subprocess.run([str(IPNET), "down", str(folder)], env=env, capture_output=True,
                              text=True, timeout=scaled(30))
        assert down.returncode == 0, down.stderr
        assert eventually(lambda: processes_in(folder) == [] and not list(folder.glob("*.pid")),
                          10)
    finally:
        subprocess.run(["tmux", "kill-server"], env=env, capture_output=True)
        shutil.rmtree(server, ignore_errors=True)


def test_the_page_shows_a_linux_node_running_and_its_panel_runs_commands_in_it(tmp_path):
    pytest.importorskip("aiohttp")
    import urllib.request

    folder = gen(tmp_path, MIXED)
    (tmp_path / "s").write_text(f"wait {scaled(60):g}\n")
    run = subprocess.Popen([str(IPNET), "up", str(folder), "--script", str(tmp_path / "s"),
                            "--node", BIN, "--web", "127.0.0.1:0"], stdout=subprocess.PIPE,
                           text=True)
    try:
        address = next(line.split("live at ")[1].strip() for line in run.stdout
                       if "live at " in line)
        url, token = address.split("?token=")
        token_header = {"X-Ipnet-Token": token}

        def get(path):
            return urllib.request.urlopen(urllib.request.Request(url + path, headers=token_header),
                                          timeout=scaled(20))

        # The whole state comes first, then what changes: k1 shows as running once it is asked.
        deadline = time.monotonic() + scaled(20)
        state = {}
        with get("events") as events:
            while state.get("n:k1") != "running" and time.monotonic() < deadline:
                line = events.readline().decode()
                if line.startswith("data: "):
                    state.update(json.loads(line.removeprefix("data: ")))
        assert state.get("n:k1") == "running", state
        request = urllib.request.Request(url + "act", data=b"k1 echo from-$(id -u)-page",
                                         method="POST", headers=token_header)
        with urllib.request.urlopen(request, timeout=scaled(20)) as answer:
            assert answer.read() == b"done"

        def panel():
            with get("node/k1?from=0") as got:
                return json.loads(got.read())["lines"]

        assert eventually(lambda: panel()[-2:] == [f"from-{os.geteuid()}-page", "[exit 0]"], 20)
    finally:
        run.terminate()
        run.wait(timeout=scaled(30))
    _assert_nothing_left(folder)


def test_an_ospf_domain_of_linux_routers_and_the_nodes_rip_learn_each_others_routes(
        tmp_path, unprivileged):
    """k1 and k2 speak OSPF between them; k1 also speaks RIP with r1 of a ring of nodes: the
    ring learns h1's link behind k2, k2 learns the ring's links, and a packet crosses both."""
    if shutil.which("bird") is None:
        pytest.skip("BIRD is not installed (Debian package bird2)")
    owner, prefix = unprivileged
    topology = ("ring r 3\nlinux router k1 k2\nospf k1 k2\nhost h1\n"
                "link r1 k1\nlink k1 k2\nlink k2 h1\n")
    folder = gen(tmp_path, topology, extra=("--routing", "rip", "--rip-timers", "1,6,4"))
    target = owner / folder.name
    shutil.copytree(folder, target)
    _hand_over(owner)
    folder = target
    script = (
        "expect r3 10.5.0.0/24 --timeout 30 --every 1 r3 lr\n"
        "expect k2 10.1.0.0/24 via --timeout 30 --every 1 k2 ip route show proto bird\n"
        "k1 birdc -s k1.bird.ctl show ospf neighbors\n"
        + _expect("k1", "Full/PtP")
        + "r3 send 10.5.0.2 across-ospf\n"
        + _expect("h1", "Data:  across-ospf")
    )
    result = _up(folder, script, prefix)
    _assert_passed(result, folder, 4)


def test_place_puts_a_linux_node_on_its_machine_like_any_node(tmp_path):
    (tmp_path / "net.place").write_text("10.9.0.1 k1\nlab-2 r1 h1\n")
    (tmp_path / "net.topo").write_text(MIXED)
    made = subprocess.run([str(IPNET), "gen", str(tmp_path / "net.topo"), str(tmp_path / "net"),
                           "--place", str(tmp_path / "net.place")], capture_output=True,
                          text=True, timeout=scaled(30))
    assert made.returncode == 0, made.stderr
    lines = (tmp_path / "net" / "k1.linux").read_text().splitlines()
    assert lines[1:4] == ["# on machine 10.9.0.1", "interface if0 10.1.0.2/24 10.9.0.1:5003",
                          "neighbor 10.1.0.1 at lab-2:5002 via if0"]
    checked = subprocess.run([str(IPNET), "check", str(tmp_path / "net")], capture_output=True,
                             text=True, timeout=scaled(30))
    assert checked.returncode == 0, checked.stdout


def test_a_placed_linux_host_reaches_nodes_on_other_machines(tmp_path):
    """Three machines (network namespaces on a bridge): the Linux host h1 on the first, r1 on
    the second, r2 and h2 on the third; h1 pings h2 across both machines' links."""
    from conftest import Node
    from machines import Machines, address
    from netns import Unavailable

    try:
        machines = Machines(3)
    except Unavailable as e:
        pytest.skip(f"cannot make the machines: {e}")
    place = {"h1": 0, "r1": 1, "r2": 2, "h2": 2}
    (tmp_path / "net.place").write_text("".join(f"{address(m)} {n}\n" for n, m in place.items()))
    (tmp_path / "net.topo").write_text("linux host h1\nhost h2\nrouter r1 r2\n"
                                       "link h1 r1\nlink r1 r2\nlink r2 h2\n")
    out = tmp_path / "net"
    nodes, linux = [], None
    try:
        made = subprocess.run([str(IPNET), "gen", str(tmp_path / "net.topo"), str(out),
                               "--place", str(tmp_path / "net.place")], capture_output=True,
                              text=True, timeout=scaled(30))
        assert made.returncode == 0, made.stderr
        for name in ("r1", "r2", "h2"):
            nodes.append(Node(out / f"{name}.lnx", name=name, wrap=machines[place[name]].argv))
        linux = subprocess.Popen(machines[0].argv([str(LINUXNODE), "--config", "h1.linux"]),
                                 cwd=out, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        assert linux.stdout.readline().startswith("linuxnode: up (pid ")
        linux.stdin.write("ping -c 1 -W 2 10.2.0.2 >/dev/null; echo ping-$?\n")
        linux.stdin.flush()
        assert linux.stdout.readline() == "ping-0\n"
    finally:
        if linux is not None:
            linux.stdin.close()
            linux.wait(timeout=scaled(10))
        for node in nodes:
            node.stop()
        machines.close()


@pytest.mark.parametrize("topology, linux_files", [
    ("line l 2 hosts 1 linux\n", ["l1-h1.linux", "l2-h1.linux"]),
    ("ring r 3 hosts 2 shared linux\n", [f"r{i}-h{j}.linux" for i in (1, 2, 3) for j in (1, 2)]),
    ("linux router k1\nlinux host a\nrouter r1\nlink a k1\nlink k1 r1\n", ["a.linux", "k1.linux"]),
])
def test_gen_writes_a_linux_file_for_each_linux_node(tmp_path, topology, linux_files):
    folder = gen(tmp_path, topology, base_port=free_port_range(20))  # shapes hold the links
    assert sorted(p.name for p in folder.glob("*.linux")) == sorted(linux_files)
    first = (folder / linux_files[0]).read_text().splitlines()[0]
    assert "(linux host)" in first or "(linux router)" in first
    # Back to ipnode nodes: gen removes the Linux files it wrote.
    (tmp_path / "net.topo").write_text(topology.replace(" linux\n", "\n").replace("linux ", ""))
    redone = subprocess.run([str(IPNET), "gen", str(tmp_path / "net.topo"), str(folder)],
                            capture_output=True, text=True, timeout=scaled(30))
    assert redone.returncode == 0, redone.stderr
    assert list(folder.glob("*.linux")) == []
    assert {Path(f).stem for f in linux_files} <= {p.stem for p in folder.glob("*.lnx")}


@pytest.mark.parametrize("topology, fault", [
    ("linux switch s1\n", "net.topo:1: expected 'linux host NAME...' or 'linux router NAME...'"),
    ("linux host\n", "net.topo:1: 'linux host' needs at least one node name"),
    ("router r1\nhost h1\nlink r1 h1\nospf r1\n",
     "net.topo:4: ospf names 'r1', which is no linux router"),
])
def test_faulty_linux_lines_are_refused_with_file_and_line(tmp_path, topology, fault):
    (tmp_path / "net.topo").write_text(topology)
    made = subprocess.run([str(IPNET), "gen", str(tmp_path / "net.topo"), str(tmp_path / "net")],
                          capture_output=True, text=True, timeout=scaled(30))
    assert made.returncode == 2
    assert f"{tmp_path}/{fault}" in made.stderr.splitlines()
