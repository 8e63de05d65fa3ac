"""Binding the interfaces at start-up."""

import socket

import pytest

from conftest import build_net, udp_endpoint


def finished_output(node):
    """(stdout, stderr) once the exited process's pipes are drained."""
    for stream in (node.out, node.err):
        assert stream.wait_for(lambda _: stream.closed, timeout=5)
    return node.stdout(), node.stderr()


def test_two_interfaces_on_one_endpoint_end_the_process(tmp_path, launch):
    path = build_net(tmp_path, {"h1": {"ifs": [("if0", "10.0.0.1/24", "a")]}})["h1"]
    host, port = udp_endpoint(path, "if0")
    path.write_text(path.read_text() + f"interface if1 10.1.0.1/24 {host}:{port}\n")
    node = launch(path, log_level="info")
    assert node.wait_exit() == 1
    _, err = finished_output(node)
    lines = [line for line in err.splitlines() if "Could not bind to address" in line]
    assert len(lines) == 1, err
    assert f"bindAddr={host}:{port}" in lines[0]
    assert "error=" in lines[0]


@pytest.mark.parametrize("level", [None, "warn", "error", "debug"])
def test_endpoint_in_use_says_why_at_every_level(tmp_path, launch, level):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", 0))
        port = holder.getsockname()[1]
        path = tmp_path / "h.lnx"
        path.write_text(f"interface if0 10.0.0.1/24 127.0.0.1:{port}\n")
        node = launch(path, log_level=level)
        assert node.wait_exit() == 1
        out, err = finished_output(node)
        assert out == ""
        # The fatal record keeps its text and is an error of the text logger, written whatever
        # the level.
        lines = [line for line in err.splitlines() if "Could not bind to address" in line]
        assert len(lines) == 1, err
        assert " level=ERROR " in lines[0] and "fatal Could not bind to address" in lines[0]
        assert f"bindAddr=127.0.0.1:{port}" in lines[0]
