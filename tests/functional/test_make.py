"""The Makefile as a user meets it. make run: the node's `exit` (status 1) is a quiet end, a
node that cannot start fails the command. make install into a staging folder: the installed
tools run from there as they would from PREFIX (ipnet finds its library and the installed
node), tell their version, and every man page renders."""

import os
import shutil
import socket
import subprocess

import pytest

from conftest import REPO, free_port_range, free_udp_ports, scaled

PROGRAMS = ("ipnode", "linkimpair", "tunlink", "ipnet", "tcpgraph")
VERSION = (REPO / "VERSION").read_text().strip()
BUILD_DIR = os.environ.get("IPNODE_BUILD_DIR") or str(REPO / "build")


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    dest = tmp_path_factory.mktemp("dest")
    done = subprocess.run(["make", "-s", "install", f"DESTDIR={dest}", "PREFIX=/usr",
                           f"BUILD_DIR={BUILD_DIR}", "JOBS=2"], cwd=REPO, capture_output=True,
                          text=True, timeout=scaled(600))
    assert done.returncode == 0, done.stdout + done.stderr
    return dest / "usr"


def run(command, **kw):
    return subprocess.run(command, capture_output=True, text=True, timeout=scaled(60), **kw)


def make_run(config, typed):
    return run(["make", "-s", "run", f"BUILD_DIR={BUILD_DIR}", f"CONFIG={config}"], cwd=REPO,
               input=typed)


def test_make_run_ends_quietly_after_exit_and_fails_when_the_node_cannot_start(tmp_path):
    port, peer = free_udp_ports(2)
    config = tmp_path / "h1.lnx"
    config.write_text(f"interface if0 10.0.0.1/24 127.0.0.1:{port}\n"
                      f"neighbor 10.0.0.2 at 127.0.0.1:{peer} via if0\n")
    for typed in ("exit\n", "li\nexit now\n", ""):
        done = make_run(config, typed)
        assert done.returncode == 0 and "Error" not in done.stderr, (typed, done.stderr)
    # Its port taken, the node ends with status 1 too, and says why: that fails.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", port))
        done = make_run(config, "exit\n")
    assert done.returncode != 0
    assert "Could not bind" in done.stderr and "Error 1" in done.stderr
    done = make_run(tmp_path / "missing.lnx", "exit\n")
    assert done.returncode != 0 and "Error 2" in done.stderr


def test_every_program_and_page_is_installed_and_the_tools_tell_their_version(staged):
    for program in PROGRAMS:
        assert os.access(staged / "bin" / program, os.X_OK), program
        assert (staged / "share" / "man" / "man1" / f"{program}.1").is_file(), program
    for tool in PROGRAMS[1:]:
        done = run([staged / "bin" / tool, "--version"])
        assert (done.returncode, done.stdout) == (0, f"{tool} (ipnode) {VERSION}\n")
    # The node keeps its two options: a version option is one it does not know.
    done = run([staged / "bin" / "ipnode", "--version"])
    assert done.returncode == 2
    assert done.stderr.startswith("flag provided but not defined: -version\n")


def test_installed_ipnet_generates_checks_and_runs_a_network_with_the_installed_node(
        staged, tmp_path):
    # Run from elsewhere, with nothing of the source tree on the path.
    env = {"PATH": f"{staged / 'bin'}:/usr/bin:/bin", "HOME": str(tmp_path)}
    (tmp_path / "two.topo").write_text("host h1 h2\nlink h1 h2\n")
    done = run(["ipnet", "gen", "two.topo", "two", "--base-port", str(free_port_range(2))],
               cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    done = run(["ipnet", "check", "two"], cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    (tmp_path / "two.script").write_text(
        f"h1 send 10.0.0.2 installed\nexpect h2 Data:  installed --timeout {scaled(10):g}\n")
    done = run(["ipnet", "up", "two", "--script", "two.script"], cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "ipnet: script passed: 1 expect(s) met" in done.stdout
    where = run(["/usr/bin/python3", "-c", "import ipnode_install; print(ipnode_install.NODE)"],
                env=dict(env, PYTHONPATH=str(staged / "share" / "ipnode" / "python")))
    assert where.stdout == f"{staged / 'bin' / 'ipnode'}\n"


@pytest.mark.skipif(shutil.which("man") is None, reason="man (man-db) is not installed")
def test_man_pages_render_with_the_programs_own_words(staged):
    pages = staged / "share" / "man" / "man1"
    env = dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="0")
    rendered = {}
    for program in PROGRAMS:
        done = run(["man", "-l", "-P", "cat", pages / f"{program}.1"], env=env)
        assert done.returncode == 0 and done.stderr == "", (program, done.stderr)
        assert f"ipnode {VERSION}" in done.stdout
        rendered[program] = done.stdout
    # The node's page lists the shell's commands as its help lists them.
    shell = run([staged / "bin" / "ipnode", "-config", "/dev/null"], input="help\n")
    for line in shell.stdout.splitlines():
        assert line.strip() in rendered["ipnode"]
    for sub in ("gen", "check", "up", "draw"):
        assert f"usage: ipnet {sub}" in rendered["ipnet"]
    assert "--a-listen" in rendered["linkimpair"] and "--version" in rendered["tunlink"]
