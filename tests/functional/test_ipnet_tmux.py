"""tools/ipnet up --tmux and down: one tmux window per node, its shell on the terminal."""

import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import BIN
from ipnet_helpers import CHAIN, eventually, gen, ipnet, processes_in

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")


@pytest.fixture
def tmux_env():
    """A tmux server of the test's own (short socket path), killed at the end."""
    folder = tempfile.mkdtemp(prefix="ipnet-tmux-")
    env = {k: v for k, v in os.environ.items() if k != "TMUX"}
    env["TMUX_TMPDIR"] = folder
    yield env
    subprocess.run(["tmux", "kill-server"], env=env, capture_output=True)
    shutil.rmtree(folder, ignore_errors=True)


def tmux(env, *args):
    return subprocess.run(["tmux", *args], env=env, capture_output=True, text=True)


def test_each_node_runs_in_its_own_window_until_down(tmp_path, tmux_env):
    folder = gen(tmp_path, CHAIN, name="smoke")
    started = ipnet("up", folder, "--tmux", "--node", BIN, env=tmux_env)
    assert started.returncode == 0, started.stderr
    assert "tmux attach -t smoke" in started.stdout
    windows = tmux(tmux_env, "list-windows", "-t", "=smoke", "-F", "#{window_name}")
    assert sorted(windows.stdout.split()) == ["h1", "h2", "r1", "r2"]

    tmux(tmux_env, "send-keys", "-t", "=smoke:h1", "send 10.2.0.2 over tmux", "Enter")
    arrived = "Received test packet: Src: 10.0.0.1, Dst: 10.2.0.2, TTL:  29, Data:  over tmux"
    assert eventually(lambda: arrived in tmux(tmux_env, "capture-pane", "-p", "-t",
                                              "=smoke:h2").stdout, 10)
    # The sender's window shows the interactive shell: its prompt and what it printed.
    assert "> send 10.2.0.2 over tmux\nSent 29 bytes" in \
        tmux(tmux_env, "capture-pane", "-p", "-t", "=smoke:h1").stdout

    again = ipnet("up", folder, "--tmux", "--node", BIN, env=tmux_env)
    assert again.returncode == 1 and "already exists" in again.stderr

    assert ipnet("down", folder, env=tmux_env).returncode == 0
    assert tmux(tmux_env, "has-session", "-t", "=smoke").returncode != 0
    assert eventually(lambda: processes_in(folder) == [], 10)
    gone = ipnet("down", folder, env=tmux_env)
    assert gone.returncode == 1 and "no tmux session 'smoke'" in gone.stderr
