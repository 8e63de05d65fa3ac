"""The terminal never holds the node up; numbers and sizes of command arguments are checked;
bytes from the network never drive the terminal."""

import subprocess
import time

import pytest

from conftest import BIN, HOST_ROUTER_HOST, TWO_HOSTS, build_net, scaled, udp_endpoint
from iphelpers import ip_packet, output_of, send_raw, wait_ready


def forwards(h1, h2, text):
    mark = h2.mark()
    h1.cmd(f"send 10.1.0.2 {text}")
    h2.expect(f"Data:  {text}\n", start=mark)


def start_router(path, stdout):
    return subprocess.Popen([BIN, "-config", str(path)], stdin=subprocess.PIPE, stdout=stdout,
                            stderr=subprocess.DEVNULL)


def test_a_router_whose_output_reader_went_away_still_forwards(tmp_path, launch):
    paths = build_net(tmp_path, HOST_ROUTER_HOST)
    h1, h2 = launch(paths["h1"], name="h1"), launch(paths["h2"], name="h2")
    # As `ipnode ... | head -1`: the reader takes one line and goes.
    r1 = start_router(paths["r1"], subprocess.PIPE)
    try:
        r1.stdin.write(b"send 10.0.0.2 first line\n")
        r1.stdin.flush()
        assert r1.stdout.readline().startswith(b"Received test packet")
        r1.stdout.close()
        wait_ready(h1, h2)
        # Each of these makes the router print a line nobody can read any more.
        for i in range(3):
            h1.cmd(f"send 10.0.0.2 to the router {i}")
            forwards(h1, h2, f"through {i}")
        assert r1.poll() is None
    finally:
        r1.kill()
        r1.wait()


def test_a_router_whose_output_is_not_read_still_forwards(tmp_path, launch):
    paths = build_net(tmp_path, HOST_ROUTER_HOST)
    h1, h2 = launch(paths["h1"], name="h1"), launch(paths["h2"], name="h2")
    r1 = start_router(paths["r1"], subprocess.PIPE)
    try:
        wait_ready(h1, h2)
        # Far more test packets to the router than its output pipe and queue hold.
        endpoint = udp_endpoint(paths["r1"], "if0")
        line = b"x" * 1000
        for _ in range(3000):
            send_raw(endpoint, ip_packet("10.0.0.1", "10.0.0.2", line))
        forwards(h1, h2, "while the output is stuck")
        assert r1.poll() is None
        # Once read again, the output says how many lines it dropped.
        r1.stdin.write(b"send 10.0.0.2 after\n")
        r1.stdin.flush()
        seen = b""
        deadline = time.monotonic() + scaled(20)
        while b"lines of output dropped" not in seen and time.monotonic() < deadline:
            chunk = r1.stdout.read1(1 << 16)
            if not chunk:
                break
            seen += chunk
        assert b"lines of output dropped while output was blocked]\n" in seen
    finally:
        r1.kill()
        r1.wait()


CASES = [
    ("a 70000", "<port> has to be an integer\n"),
    ("a 65536", "<port> has to be an integer\n"),
    ("a -1", "<port> has to be an integer\n"),
    # A socket ID out of range is an integer that names no socket.
    ("cl 65536", "socket not found\n"),
    ("cl -1", "socket not found\n"),
    ("sd 65536", "socket not found\n"),
    ("sd 99999999999999999999999 both", "socket not found\n"),
    ("s 65536 hello", "socket not found\n"),
    ("s -1 x", "socket not found\n"),
    ("r 70000 5", "socket not found\n"),
    ("s 1x hello", "<socket ID> must be an integer\n"),
    ("send 10.0.0.2 " + "y" * 1481,
     "Sent 0 bytes\n"
     "Error during send:   message of 1481 bytes too long for one packet (at most 1480)\n"),
    ("send 10.0.0.2 " + "y" * 9000,
     "Sent 0 bytes\n"
     "Error during send:   message of 9000 bytes too long for one packet (at most 1480)\n"),
]


@pytest.mark.parametrize("line,answer", CASES, ids=[c[0][:20] for c in CASES])
def test_numbers_and_sizes_out_of_range_are_refused(net, line, answer):
    h1 = net(TWO_HOSTS)["h1"]
    wait_ready(h1)
    assert output_of(h1, line) == answer
    assert "LISTEN" not in output_of(h1, "ls")


def test_the_largest_test_packet_arrives_whole(net):
    n = net(TWO_HOSTS)
    h1, h2 = n["h1"], n["h2"]
    wait_ready(h1, h2)
    text = "z" * 1480
    assert output_of(h1, f"send 10.0.0.2 {text}") == "Sent 1500 bytes\n"
    h2.expect(f"Data:  {text}\n")


def test_control_characters_from_the_network_print_escaped(net):
    n = net(TWO_HOSTS)
    h1, h2 = n["h1"], n["h2"]
    wait_ready(h1, h2)
    h1.cmd("send 10.0.0.2 a\x1b[2Jb\x07c\x7fd\u009be plain éß")
    h2.expect("Data:  a\\x1b[2Jb\\x07c\\x7fd\\u009be plain éß\n")


@pytest.mark.parametrize("line,error", [
    # Bytes that drive a terminal are written out; a tab only moves on and stays a tab.
    ("\x1b]0;owned\x07bogus line", b"Unrecognized token \\x1b]0;owned\\x07bogus\n"),
    ("interface\tif1 10.1.0.1/24 127.0.0.1:5002", b"Unrecognized token interface\tif1\n"),
])
def test_a_configuration_error_echo_is_escaped(tmp_path, line, error):
    path = tmp_path / "bad.lnx"
    path.write_text(f"interface if0 10.0.0.1/24 127.0.0.1:5000\n{line}\n")
    done = subprocess.run([BIN, "-config", str(path)], capture_output=True, timeout=scaled(10))
    assert done.returncode == 2
    assert b"\x1b" not in done.stderr and b"\x07" not in done.stderr
    assert done.stderr.endswith(error), done.stderr
