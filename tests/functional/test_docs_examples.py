"""The examples of the README and the guides in docs/ still work: every block marked with a line
`<!-- example: KIND ... -->` before it runs here, in a folder of its own (the tools and the build
linked in, the networks copied with ports of this test process):

    sh [DIR...]         the block is a bash script that must succeed (with the networks DIR
                        of nets/ copied); where its lines begin with `$ `, those are the
                        commands and the other lines what they must print
    session DIR         an `ipnet up DIR` console session: `NODE| TEXT` lines are what NODE must
                        print (in that order), the other lines are typed
    node DIR NODE       a session in NODE's shell (`> COMMAND` typed, the other lines printed),
                        with the rest of the network DIR running
    script DIR          the block is an `ipnet up DIR --script` file that must pass
    topology            the block is a topology that `ipnet gen` must take
    skip REASON         not run here, for the reason given (root, podman, a browser...)
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BIN, REPO, free_port_range, free_udp_ports, scaled

BUILD_DIR = Path(os.environ.get("IPNODE_BUILD_DIR") or REPO / "build")
GUIDES = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]
MARK = re.compile(r"^<!-- example: (\w+) ?(.*?) -->$")
PORT = re.compile(r"(?<=:)(\d{4,5})\b")
EXPECT_SECONDS = 20


def _examples():
    found = []
    for guide in GUIDES:
        lines = guide.read_text().split("\n")
        for number, line in enumerate(lines):
            mark = MARK.match(line)
            if not mark:
                continue
            block, i = [], number + 1
            while i < len(lines) and not lines[i].strip():
                i += 1
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                block.append(lines[i][4:])
                i += 1
            text = "\n".join(block).strip("\n") + "\n"
            place = f"{guide.relative_to(REPO)}:{number + 1}"
            found.append(pytest.param(place, mark.group(1), mark.group(2), text, id=place))
    return found


EXAMPLES = _examples()


@pytest.fixture
def sandbox(tmp_path):
    for shared in ("tools", "bench", "src", "README.md"):
        (tmp_path / shared).symlink_to(REPO / shared)
    (tmp_path / "build").symlink_to(BUILD_DIR)
    shutil.copytree(REPO / "docs", tmp_path / "docs")
    (tmp_path / "nets").mkdir()
    (tmp_path / "tmp").mkdir()
    return tmp_path


def _network(sandbox, directory):
    """Copies a network of nets/ into the sandbox, each of its UDP ports moved to a port of
    this test process."""
    source = REPO / directory
    target = sandbox / directory
    shutil.copytree(source, target, ignore=shutil.ignore_patterns("*.log"))
    files = [f for f in target.iterdir() if f.suffix in (".lnx", ".conditions")]
    ports = sorted({p for f in files for p in PORT.findall(f.read_text())})
    moved = dict(zip(ports, map(str, free_udp_ports(len(ports)))))
    for f in files:
        f.write_text(PORT.sub(lambda m: moved.get(m.group(1), m.group(1)), f.read_text()))
    return target


def _in_sandbox(text, sandbox):
    text = text.replace("/tmp/", f"{sandbox}/tmp/")
    return re.sub(r"--base-port \d+", lambda _: f"--base-port {free_port_range(100)}", text)


def _node_session(text, node):
    return "".join(f"{node} {line[2:]}\n" if line.startswith("> ") else f"{node}| {line}\n"
                   for line in text.splitlines() if line.strip())


def _shell(text, sandbox, networks):
    for directory in networks:
        _network(sandbox, directory)
    lines = text.splitlines()
    commands = [line[2:] for line in lines if line.startswith("$ ")]
    printed = [line for line in lines if commands and line.strip() and not line.startswith("$ ")]
    done = subprocess.run(["bash", "-e", "-c", "\n".join(commands) if commands else text],
                          cwd=sandbox, capture_output=True, text=True, timeout=scaled(120),
                          stdin=subprocess.DEVNULL)
    missing = [line for line in printed if line not in done.stdout.splitlines()]
    assert not missing, f"not printed: {missing}\n--- stdout\n{done.stdout}"
    return done


def _session_script(text):
    """The script of a session, and the lines it must have printed besides those it waits for:
    of several lines one node prints in a row (a listing, whose rows may come in any order) the
    script waits for the first only."""
    script, printed, previous = [], [], None
    for line in text.splitlines():
        said = re.match(r"^(\S+)\| (.*)$", line)
        if said and said.group(1) == previous:
            printed.append(line)
        elif said:
            node, what = said.groups()
            script.append(f"expect {node} {what.strip()} --timeout {scaled(EXPECT_SECONDS):g}")
        elif line.strip() and not line.startswith(("$ ", "ipnet: ")):
            script.append(line)
        previous = said.group(1) if said else None
    return "\n".join(script) + "\n", printed


def _up_script(sandbox, directory, script, printed=()):
    folder = _network(sandbox, directory)
    path = sandbox / "example.script"
    path.write_text(script)
    done = subprocess.run(["tools/ipnet", "up", str(folder.relative_to(sandbox)), "--script",
                           str(path), "--node", BIN], cwd=sandbox, capture_output=True,
                          text=True, timeout=scaled(120))
    shown = [line.rstrip() for line in done.stdout.splitlines()]
    missing = [line for line in printed if line.rstrip() not in shown]
    assert not missing, f"not printed: {missing}\n--- stdout\n{done.stdout}"
    return done


@pytest.mark.parametrize("place, kind, args, text", EXAMPLES)
def test_example(place, kind, args, text, sandbox):
    text = _in_sandbox(text, sandbox)
    if kind == "skip":
        pytest.skip(f"{place}: {args}")
    if kind == "sh":
        done = _shell(text, sandbox, args.split())
    elif kind == "topology":
        (sandbox / "example.topo").write_text(text)
        done = subprocess.run(["tools/ipnet", "gen", "example.topo", "example", "--base-port",
                               str(free_port_range(100))], cwd=sandbox, capture_output=True,
                              text=True, timeout=scaled(60))
    elif kind == "session":
        done = _up_script(sandbox, args, *_session_script(text))
    elif kind == "node":
        directory, node = args.split()
        done = _up_script(sandbox, directory, *_session_script(_node_session(text, node)))
    elif kind == "script":
        done = _up_script(sandbox, args, text)
    else:
        pytest.fail(f"unknown kind of example '{kind}'")
    assert done.returncode == 0, f"{text}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}"


def test_every_guide_has_its_examples_marked():
    """A guide with shell or console blocks marks at least one of them: a guide whose examples
    the test does not see would go stale unnoticed."""
    marked = {p.id.split(":")[0] for p in EXAMPLES}
    for guide in GUIDES:
        if re.search(r"^    (tools/ipnet|build/|make )", guide.read_text(), re.M):
            assert str(guide.relative_to(REPO)) in marked, guide


def test_links_between_the_guides_lead_to_files():
    broken = []
    for guide in GUIDES:
        for target in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", guide.read_text()):
            if not (guide.parent / target).exists():
                broken.append(f"{guide.relative_to(REPO)}: {target}")
    assert not broken
