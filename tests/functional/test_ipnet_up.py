"""tools/ipnet up: every node of a generated network started, driven by a script or the
console, and stopped again."""

import contextlib
import itertools
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import BIN, scaled
from ipnet_helpers import CHAIN, IPNET, RING, config_lines, gen, ipnet, processes_in, up_script

# The ring with a third host, h3 (10.6.0.1) on r2.
THREE_HOSTS_ON_A_RING = RING + "host h3\nlink h3 r2\n"
HOST_ADDR = {"h1": "10.4.0.1", "h2": "10.5.0.1", "h3": "10.6.0.1"}
# Links crossed between two hosts; each receiver takes one off the TTL of 32.
LINKS_BETWEEN = {frozenset({"h1", "h2"}): 4, frozenset({"h1", "h3"}): 3,
                 frozenset({"h2", "h3"}): 3}


def expect_line(node, text, seconds=10):
    return f"expect {node} {text} --timeout {scaled(seconds):g}\n"


def ipnet_up(folder, stdin):
    return ipnet("up", folder, "--node", BIN, stdin=stdin)


def assert_passed(result, folder, expects):
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"ipnet: script passed: {expects} expect(s) met, no node died" in result.stdout
    assert processes_in(folder) == []


def test_test_packets_between_every_pair_of_hosts_carry_the_ttl_of_their_path(tmp_path):
    folder = gen(tmp_path, THREE_HOSTS_ON_A_RING)
    script, received = "", []
    for a, b in itertools.permutations(sorted(HOST_ADDR), 2):
        ttl = 32 - LINKS_BETWEEN[frozenset({a, b})]
        line = (f"Received test packet: Src: {HOST_ADDR[a]}, Dst: {HOST_ADDR[b]}, "
                f"TTL:  {ttl}, Data:  from {a} to {b}")
        script += f"{a} send {HOST_ADDR[b]} from {a} to {b}\n" + expect_line(b, line)
        received.append(f"{b}| {line}")
    result = up_script(folder, script)
    assert_passed(result, folder, 6)
    lines = result.stdout.splitlines()
    assert all(line in lines for line in received)
    assert f"ipnet> h1 send {HOST_ADDR['h2']} from h1 to h2" in lines  # the script is echoed


def test_tcp_connection_and_file_across_two_routers(tmp_path):
    folder = gen(tmp_path, CHAIN)
    data = os.urandom(300_000)
    (folder / "payload.bin").write_bytes(data)
    script = (
        "h2 a 9000\n" + expect_line("h2", "Created listen socket with ID 0")
        + "h1 c 10.2.0.2 9000\n" + expect_line("h1", "Created new socket with ID")
        + expect_line("h2", "New connection on socket 0 => created new socket 1")
        + "h1 s 0 hello-over-two-routers\n" + expect_line("h1", "Wrote 22 bytes")
        + "h2 r 1 22 y\n" + expect_line("h2", "Read 22 bytes: hello-over-two-routers")
        # sf and rf run in each node's folder; the receiver writes the file, then closes.
        + "h2 rf received.bin 9001\nh1 sf payload.bin 10.2.0.2 9001\n"
        + expect_line("h1", f"Sent {len(data)} total bytes", 60)
        + expect_line("h2", f"recvfile done:  read {len(data)} bytes total", 60)
        + expect_line("h2", "v_shutdown() returned 0", 30)
    )
    assert_passed(up_script(folder, script), folder, 8)
    assert (folder / "received.bin").read_bytes() == data


def test_a_node_killed_mid_run_is_reported_and_the_rest_are_stopped(tmp_path):
    folder = gen(tmp_path, CHAIN)
    (tmp_path / "s").write_text("nodes\nwait 600\nh1 li\n")
    run = subprocess.Popen([IPNET, "up", folder, "--script", tmp_path / "s", "--node", BIN],
                           stdout=subprocess.PIPE, text=True)
    pids = {}
    for line in run.stdout:
        listed = re.match(r"ipnet: (\w+)\s+pid (\d+)", line)
        if listed:
            pids[listed.group(1)] = int(listed.group(2))
        if len(pids) == 4:
            break
    os.kill(pids["r2"], signal.SIGKILL)
    try:
        rest = run.communicate(timeout=scaled(20))[0]
    finally:
        run.kill()
    assert run.returncode == 1
    report = f"ipnet: FAILED: r2 (pid {pids['r2']}) was killed by signal 9 (SIGKILL)"
    assert any(line.startswith(report) for line in rest.splitlines()), rest
    assert "ipnet> h1 li" not in rest  # the script stops at the failure
    assert processes_in(folder) == []


# (script, exit status, a line of the output, a text the output must not hold)
SCRIPT_CASES = {
    "unmet expect stops the script": (
        "expect h1 no-such-text --timeout 0.3\nh1 li\n", 1,
        "ipnet: FAILED: expect h1 'no-such-text': not seen within 0.3 s", "ipnet> h1 li"),
    "unknown node": ("h9 li\nh1 li\n", 1, "ipnet: FAILED: 'h9' is neither a node nor a command "
                     "(nodes: h1 h2 r1 r2; all, nodes, wait, expect, kill, restart, link, draw, "
                     "record, help, quit)",
                     "ipnet> h1 li"),
    "bad wait": ("wait -1\n", 1,
                 "ipnet: FAILED: wait needs a number of seconds from 0 to 86400, not '-1'", None),
    # Beyond what a clock's wait takes: refused, and the console goes on.
    "wait of 1e10 s": ("wait 1e10\n", 1,
                       "ipnet: FAILED: wait needs a number of seconds from 0 to 86400, not "
                       "'1e10'", None),
    "timeout of 1e300 s": ("expect h1 x --timeout 1e300\n", 1,
                           "ipnet: FAILED: --timeout needs seconds from 0 to 86400, not '1e300'",
                           None),
    "nothing to send": ("all \n", 1, "ipnet: FAILED: nothing to send to all nodes", "h1|"),
    "expect on a node that ended": (
        "h1 exit\nexpect h1 never --timeout 600\n", 1,
        "ipnet: FAILED: expect h1 'never': not seen within 600 s before h1 ended", None),
    "exit on purpose is no failure": (
        "h1 exit\nexpect h1 Exiting...\nnodes\nr1 li\nexpect r1 if1  10.1.0.1/24\n", 0,
        "ipnet: h1  pid", "FAILED"),
    "all, comments, quit": (
        "# a comment\nall li\nexpect r2 if1  10.2.0.1/24\nexpect h2 if0  10.2.0.2/24\n"
        "quit\nh1 ln\n", 0, "ipnet: script passed: 2 expect(s) met, no node died", "ipnet> h1 ln"),
    "kill on purpose is no failure": (
        "kill r2\nh1 li\nexpect h1 if0  10.0.0.1/24\n", 0,
        "ipnet: script passed: 1 expect(s) met, no node died", "FAILED"),
    "kill of no node": ("kill h9\n", 1, "ipnet: FAILED: usage: kill NODE", None),
    # The repeated line is typed, not echoed as a script line.
    "expect typing a line every so often": (
        "expect h2 Data:  again --timeout 10 --every 0.2 h1 send 10.2.0.2 again\n", 0,
        "h2| Received test packet: Src: 10.0.0.1, Dst: 10.2.0.2, TTL:  29, Data:  again",
        "ipnet> h1 send"),
    "every without seconds": ("expect h2 x --every h1 li\n", 1,
                              "ipnet: FAILED: --every needs seconds from 0.1 to 86400", None),
    "every too often": ("expect h2 x --every 1e-300 h1 li\n", 1,
                        "ipnet: FAILED: --every needs seconds from 0.1 to 86400", "h1|"),
    "every with no node's line": ("expect h2 x --every 1 wait 3\n", 1,
                                  "ipnet: FAILED: --every needs seconds from 0.1 to 86400 and a "
                                  "line NODE COMMAND or all COMMAND", None),
}


@pytest.mark.parametrize("script,status,line,absent", SCRIPT_CASES.values(),
                         ids=SCRIPT_CASES.keys())
def test_script_verdicts(tmp_path, script, status, line, absent):
    folder = gen(tmp_path, CHAIN)
    result = up_script(folder, script)
    assert result.returncode == status, result.stdout
    assert any(out.startswith(line) for out in result.stdout.splitlines()), result.stdout
    if absent:
        assert absent not in result.stdout
    assert processes_in(folder) == []


def test_console_reads_standard_input_until_quit(tmp_path):
    folder = gen(tmp_path, CHAIN)
    typed = ("all li\nnodes\nh1 send 10.2.0.2 via console\n"
             + expect_line("h2", "Data:  via console") + "bogus\nquit\nh1 ln\n")
    result = ipnet_up(folder, stdin=typed)
    assert result.returncode == 0, result.stdout
    lines = result.stdout.splitlines()
    assert "h2| Received test packet: Src: 10.0.0.1, Dst: 10.2.0.2, TTL:  29, " \
           "Data:  via console" in lines
    assert {"h1|  if0  10.0.0.1/24   up", "r2|  if1  10.2.0.1/24   up"} <= set(lines)
    assert any(line.startswith("ipnet: 'bogus' is neither a node nor a command") for line in lines)
    assert not any(line.startswith(("ipnet> ", "ipnet: FAILED", "h1| Iface")) for line in lines)
    assert processes_in(folder) == []


def bound_port(folder, node):
    return int(config_lines(folder, node)[1].rsplit(":", 1)[1])


# An endpoint no node can bind, each with the system's own reason: nothing is started.
def _held_by_a_socket(folder, stack):
    taken = stack.enter_context(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    taken.bind(("127.0.0.1", bound_port(folder, "h2")))
    return f"127.0.0.1:{bound_port(folder, 'h2')}", "Address already in use"


def _not_an_address_of_this_machine(folder, stack):
    port = bound_port(folder, "h2")
    path = folder / "h2.lnx"
    path.write_text(path.read_text().replace(f"127.0.0.1:{port}", f"192.0.2.1:{port}", 1))
    return f"192.0.2.1:{port}", "Cannot assign requested address"


@pytest.mark.parametrize("block", [_held_by_a_socket, _not_an_address_of_this_machine],
                         ids=["held by a socket", "not an address of this machine"])
def test_an_endpoint_that_cannot_be_bound_is_said_with_its_reason(tmp_path, block):
    folder = gen(tmp_path, CHAIN)
    with contextlib.ExitStack() as stack:
        endpoint, reason = block(folder, stack)
        result = ipnet_up(folder, stdin="")
    assert result.returncode == 1
    assert result.stderr.splitlines()[:2] == [
        f"ipnet: nothing started: 1 endpoint(s) of {folder} cannot be bound",
        f"    {endpoint} of h2 if0: {reason}"], result.stderr
    assert not list(folder.glob("*.log"))  # no node was started
    assert processes_in(folder) == []


def test_a_second_up_of_a_running_folder_leaves_the_running_network_alone(tmp_path):
    folder = gen(tmp_path, CHAIN)
    first = subprocess.Popen([IPNET, "up", folder, "--node", BIN, "--log-level", "debug"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert "nodes up" in first.stdout.readline()
        logs = {path.name: path.read_bytes() for path in folder.glob("*.log")}
        assert all(logs.values()) and len(logs) == 4
        again = ipnet_up(folder, stdin="")
        assert again.returncode == 1
        assert "ipnet: nothing started: 6 endpoint(s)" in again.stderr
        assert "is its network up already?" in again.stderr
        assert {path.name: path.read_bytes()[:len(logs[path.name])]
                for path in folder.glob("*.log")} == logs
        first.stdin.write("h1 send 10.2.0.2 still here\n" + expect_line("h2", "still here")
                          + "quit\n")
        first.stdin.close()
        assert first.wait(timeout=scaled(30)) == 0
    finally:
        first.kill()
        first.wait()
    assert processes_in(folder) == []


def test_help_lists_every_word_of_the_console(tmp_path):
    result = ipnet_up(gen(tmp_path, CHAIN), stdin="help\nquit\n")
    assert result.returncode == 0
    listed = [line.split()[1] for line in result.stdout.splitlines()
              if line.startswith("ipnet: ") and "  " in line[7:]]
    assert listed == ["NODE", "all", "nodes", "wait", "expect", "kill", "restart", "link", "draw",
                      "record", "help", "quit"]
    banner = next(line for line in result.stdout.splitlines() if line.startswith("ipnet: type"))
    assert all(word in banner for word in listed[1:])


def test_a_recorded_session_replays_as_a_script(tmp_path):
    folder = gen(tmp_path, CHAIN)
    record = tmp_path / "session.script"
    typed = (f"h1 li\nrecord {record}\nh1 send 10.2.0.2 recorded\nbogus line\nwait 1.2\n"
             + expect_line("h2", "Data:  recorded") + "expect h2 never --timeout 0.2\n"
             + "record\nh1 send 10.2.0.2 after\nquit\n")
    result = ipnet_up(folder, stdin=typed)
    assert f"ipnet: recorded in {record}" in result.stdout
    lines = record.read_text().splitlines()
    # What ran, in order; neither the refused line, the unmet expect nor what came after.
    assert lines[0].startswith("# ipnet up session recorded ")
    assert lines[1:] == ["h1 send 10.2.0.2 recorded", "wait 1.2",
                    expect_line("h2", "Data:  recorded").strip()]
    replayed = up_script(folder, record.read_text())
    assert_passed(replayed, folder, 1)


def test_a_recording_keeps_the_pauses_between_lines(tmp_path):
    folder = gen(tmp_path, CHAIN)
    record = tmp_path / "paused.script"
    run = subprocess.Popen([IPNET, "up", folder, "--node", BIN], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    try:
        run.stdin.write(f"record {record}\nh1 li\n")
        run.stdin.flush()
        time.sleep(1.5)
        run.communicate("h2 li\nquit\n", timeout=scaled(30))
    finally:
        run.kill()
        run.wait()
    lines = record.read_text().splitlines()[1:]
    assert lines[0] == "h1 li" and lines[2] == "h2 li" and len(lines) == 3, lines
    assert re.fullmatch(r"wait \d+\.\d", lines[1]) and float(lines[1].split()[1]) >= 1.4


def test_the_console_on_a_terminal_edits_lines_and_keeps_a_history(tmp_path):
    folder = gen(tmp_path, CHAIN)
    (folder / ".ipnet_history").write_text("h1 send 10.2.0.2 from history\n")
    leader, follower = os.openpty()
    run = subprocess.Popen([IPNET, "up", folder, "--node", BIN], stdin=follower,
                           stdout=follower, stderr=follower, close_fds=True)
    os.close(follower)
    seen = b""

    def until(text, seconds=10):
        nonlocal seen
        deadline = time.monotonic() + scaled(seconds)
        while text not in seen:
            assert time.monotonic() < deadline, seen.decode(errors="replace")
            ready, _, _ = select.select([leader], [], [], 0.2)
            if ready:
                try:
                    seen += os.read(leader, 65536)
                except OSError:  # the terminal closed: the console ended
                    break
        return text in seen

    try:
        assert until(b"ipnet> ")
        os.write(leader, b"\x1b[A\r")  # up arrow: the line of the history, typed again
        assert until(b"h2| Received test packet: Src: 10.0.0.1, Dst: 10.2.0.2, TTL:  29, "
                     b"Data:  from history")
        os.write(leader, b"h1 lii\x7f\r")  # a typo rubbed out
        assert until(b"h1|  if0  10.0.0.1/24   up")
        os.write(leader, b"quit\r")
        assert run.wait(timeout=scaled(30)) == 0
    finally:
        run.kill()
        run.wait()
        os.close(leader)
    assert (folder / ".ipnet_history").read_text().splitlines()[-3:] == [
        "h1 send 10.2.0.2 from history", "h1 li", "quit"]
    assert processes_in(folder) == []


def test_a_build_without_the_helper_programs_is_said_not_a_traceback(tmp_path):
    # A folder that holds only the node: the relay of an impaired link and the launcher of a
    # Linux node are missing.
    lone = tmp_path / "lone"
    lone.mkdir()
    shutil.copy(BIN, lone / "ipnode")  # a copy: a link would lead back to the build
    folder = gen(tmp_path, "host h1 h2\nlink h1 h2 delay=5ms\n")
    result = ipnet("up", folder, "--node", lone / "ipnode", stdin="")
    assert result.returncode != 0
    assert f"ipnet: no relay program at {lone}/linkimpair for the impaired links" in \
        result.stdout + result.stderr
    assert "Traceback" not in result.stderr
    assert processes_in(folder) == []
    (folder / "h1.linux").write_text("")
    (folder / "h1.pid").write_text(f"{os.getpid()}\n")
    result = ipnet("exec", "--node-program", lone / "ipnode", folder, "h1", "--", "true")
    assert (result.returncode, result.stderr.strip()) == (
        1, f"ipnet exec: no program {lone}/linuxnode to enter h1 with; build it first "
           "(cmake --build build)")
