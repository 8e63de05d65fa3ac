"""The command loop on a terminal: prompt, interrupt key, end of input, history recall."""

import fcntl
import os
import subprocess
import termios
import threading
import time

import pytest

from conftest import BIN, scaled
from test_startup import COMMANDS


class TerminalNode:
    """A node whose standard input and output are a pseudo-terminal it controls."""

    def __init__(self, config):
        try:
            self.master, slave = os.openpty()
        except OSError as e:  # no pseudo-terminals here
            pytest.skip(f"no pty: {e}")

        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            [BIN, "-config", str(config)],
            stdin=slave, stdout=slave, stderr=subprocess.PIPE,
            start_new_session=True, preexec_fn=take_terminal,
        )
        os.close(slave)
        self.data = b""
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._pump, daemon=True)
        self.reader.start()

    def _pump(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def expect(self, text, count=1, timeout=5):
        deadline = time.monotonic() + scaled(timeout)
        with self.cond:
            while self.data.count(text) < count:
                remaining = deadline - time.monotonic()
                assert remaining > 0, f"{text!r} not seen; output: {self.data!r}"
                self.cond.wait(remaining)

    def type(self, keys):
        os.write(self.master, keys)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(timeout=2)
        os.close(self.master)


@pytest.fixture
def terminal(tmp_path):
    config = tmp_path / "node.lnx"
    config.write_text("interface if0 10.0.0.1/24 127.0.0.1:0\n")
    nodes = []

    def _start():
        node = TerminalNode(config)
        nodes.append(node)
        return node

    yield _start
    for node in nodes:
        node.stop()


def test_interrupt_key_discards_half_typed_line(terminal):
    node = terminal()
    node.expect(b"> ")
    node.type(b"help")
    node.expect(b"> help")
    node.type(b"\x03")
    assert node.proc.wait(timeout=scaled(5)) == 0
    node.expect(b"^C\r\n")
    assert node.data == b"> help^C\r\n"


def test_end_of_input_key(terminal):
    node = terminal()
    node.expect(b"> ")
    node.type(b"help\r")
    node.expect(b"> ", count=2)
    node.type(b"\x04")
    assert node.proc.wait(timeout=scaled(5)) == 0
    node.expect(b"^D\r\n")
    commands = COMMANDS.replace("\n", "\r\n").encode()
    assert node.data == b"> help\r\n" + commands + b"> ^D\r\n"


def test_previous_line_recalled_with_up_arrow(terminal):
    node = terminal()
    node.expect(b"> ")
    node.type(b"help\r")
    node.expect(b"> ", count=2)
    node.type(b"\x1b[A\r")
    node.expect(b"Terminate this program", count=2)
    node.expect(b"> ", count=3)
    node.type(b"exit\r")
    assert node.proc.wait(timeout=scaled(5)) == 1
    node.expect(b"Exiting...")
