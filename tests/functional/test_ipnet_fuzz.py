"""ipnet never ends in a traceback: seeded random mutations of each input it reads (topologies,
placement files, folders of configurations, console lines) give its own errors only. The runs
are in-process and bounded in count, so they take a few seconds; a failure prints the seed and
the input that broke it."""

import contextlib
import io
import os
import random
import subprocess
import sys
import threading
import types

import pytest

from conftest import BIN, REPO, scaled
from ipnet_helpers import CHAIN, IPNET, RING, gen, processes_in

sys.path.insert(0, str(REPO / "tools"))
from ipnet_lib import check, console, draw, generate, kube, lnxread  # noqa: E402
from ipnet_lib.topology import TopologyError  # noqa: E402

SEED = 36
ROUNDS = 150
# Words a mutation may put in: numbers at and past the limits, the languages' own words, and
# bytes that are no UTF-8 or drive a terminal. No '/': nothing is written outside the test's
# folder.
WORDS = ["0", "1", "-1", "2", "3", "255", "256", "65535", "65536", "1e300", "1e-300", "nan",
         "inf", "0x10", "99999999999", "", " ", "\t", "#", "\r", "\x00", "\x1b[2J", "\udcff",
         "é", "hosts", "shared", "rate=10mbit", "loss=200%", "delay=", "h1", "r1", "r9",
         "link", "router", "host", "outside", "defaults", "line", "ring", "grid", "tree",
         "fattree", "random", "10.0.0.1", "10.0.0.1/24", "127.0.0.1:5000", "at", "via",
         "interface", "neighbor", "route", "routing", "rip", "static", "originate", "prefix",
         "advertise-to", "timers", "expect", "wait", "all", "nodes", "kill", "restart", "draw",
         "record", "help", "quit", "--timeout", "--every", "x.svg", "x.png", "x" * 70000]


def mutate(rng, text):
    """One to four random edits of words, lines and characters."""
    lines = text.split("\n")
    for _ in range(rng.randint(1, 4)):
        i = rng.randrange(len(lines))
        words = lines[i].split(" ")
        edit = rng.randrange(7)
        if edit == 0:
            words.insert(rng.randrange(len(words) + 1), rng.choice(WORDS))
        elif edit == 1:
            words[rng.randrange(len(words))] = rng.choice(WORDS)
        elif edit == 2 and len(words) > 1:
            del words[rng.randrange(len(words))]
        elif edit == 3:
            lines.insert(rng.randrange(len(lines) + 1), lines[i])
        elif edit == 4 and len(lines) > 1:
            del lines[i]
            continue
        elif edit == 5:
            line = lines[i]
            at = rng.randrange(len(line) + 1)
            lines[i] = line[:at] + chr(rng.choice([0, 9, 13, 27, 0xDCFF, 0xE9, 0x85]))
            lines[i] += line[at:]
            continue
        else:
            line = lines[i]
            lines[i] = line[:rng.randrange(len(line) + 1)]
            continue
        lines[i] = " ".join(words)
    return "\n".join(lines)


def write(path, text):
    """Lone surrogates stand for bytes that are no UTF-8."""
    path.write_bytes(text.encode("utf-8", "surrogateescape"))


def cases(seeds, rounds=ROUNDS):
    rng = random.Random(SEED)
    for number in range(rounds):
        seed = seeds[number % len(seeds)]
        yield number, mutate(rng, seed)


TOPOLOGIES = [RING, CHAIN, "line l 5 hosts 1\n", "ring r 4 hosts 2 shared\n",
              "grid g 2 3\n", "tree t 2 2 hosts 1\n", "fattree f 2\n", "random n 8 2 1\n",
              "router a b\nhost h\nlink a b rate=10mbit delay=5ms\nlink b h\n"
              "defaults loss=1%\n",
              "router bird r1\nhost h\nlink bird r1\nlink r1 h\noutside bird a daemon\n"]


def _generated(path, rip):
    files, _ = generate.network(path, 20000, rip)
    for node in list(files)[:3]:
        files[node]


def test_topologies_give_their_faults_not_a_traceback(tmp_path):
    path = tmp_path / "net.topo"
    readers = [lambda: _generated(path, None), lambda: _generated(path, generate.Rip()),
               lambda: draw.picture_of(path),
               lambda: kube.manifests(path, "lab", "ipnode:latest", 20000)]
    for number, text in cases(TOPOLOGIES):
        write(path, text)
        for read in readers:
            try:
                read()
            except TopologyError as err:
                assert err.messages and all(m.startswith(str(path)) for m in err.messages), text
            except Exception as err:
                pytest.fail(f"case {number} of seed {SEED}: {err!r} on {text!r}")


PLACEMENTS = ["10.9.0.1 h1\nlab-2 r*   # a named machine\n10.9.0.3 h2 r2\n",
              "a h1 r1\nb h2 r2\n", "10.0.0.1 *\n"]


def test_placement_files_give_their_faults_not_a_traceback(tmp_path):
    topo, place = tmp_path / "net.topo", tmp_path / "net.place"
    topo.write_text(CHAIN)
    for number, text in cases(PLACEMENTS):
        write(place, text)
        try:
            files, _ = generate.network(topo, 20000, None, place)
            for node in files:
                files[node]
        except TopologyError as err:
            assert err.messages, text
        except Exception as err:
            pytest.fail(f"case {number} of seed {SEED}: {err!r} on {text!r}")


def test_folders_give_their_faults_not_a_traceback(tmp_path):
    # One impaired link: its relay's channel file is read and mutated too.
    folder = gen(tmp_path, RING.replace("link r1 r2\n", "link r1 r2 rate=10mbit loss=1%\n"),
                 name="ring", base_port=26000)
    originals = {p.name: p.read_text() for p in folder.iterdir()}
    assert "links.conditions" in originals
    # What no configuration file should be, beside the files: each said as the node says it.
    (folder / "dir.lnx").mkdir()
    os.symlink("loop.lnx", folder / "loop.lnx")
    os.symlink("nowhere", folder / "dangling.lnx")
    os.mkfifo(folder / "pipe.lnx")  # read, it would block
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert check.run(folder) == 1
    assert out.getvalue().splitlines() == [
        "dangling.lnx: Unable to open file (No such file or directory)",
        "dir.lnx: Unable to read file (it is a directory)",
        "loop.lnx: Unable to open file (Too many levels of symbolic links)",
        "pipe.lnx: not a regular file",
        f"ipnet check: 4 problem(s) in {folder}"]
    for odd in ("dangling", "dir", "loop", "pipe"):
        path = folder / f"{odd}.lnx"
        path.rmdir() if odd == "dir" else path.unlink()
    rng = random.Random(SEED)
    names = sorted(originals)
    for number in range(ROUNDS // 2):
        victims = rng.sample(names, rng.randint(1, 2))
        for name in names:
            write(folder / name, mutate(rng, originals[name]) if name in victims
                  else originals[name])
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                check.run(folder)
            with contextlib.suppress(TopologyError):
                draw.picture_of(folder)
            kube.from_folder(folder)
        except TopologyError:
            pass
        except Exception as err:
            pytest.fail(f"case {number} of seed {SEED}: {err!r} on {victims}: "
                        + " | ".join(repr((folder / v).read_bytes()[:300]) for v in victims))


class FakeNode:
    linux = False  # an ipnode node: it takes the shell's commands

    def __init__(self, name, conf):
        self.name, self.conf = name, conf
        self.pid, self.status, self.lines, self.sent = 1, None, [], []

    @property
    def running(self):
        return self.status is None

    def send(self, line):
        if self.running:
            self.sent.append(line)
        return self.running

    def kill(self):
        self.status = -9


class Clock:
    """Time that runs a minute a look: every wait of the console ends at once."""

    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        self.now += 60.0
        return self.now


class Instant(threading.Condition):
    def wait(self, timeout=None):
        return False

    def wait_for(self, predicate, timeout=None):
        return predicate()


CONSOLE_LINES = ["h1 li", "all lr", "nodes", "wait 0.5", "expect h1 if0 --timeout 2",
                 "expect h2 x --timeout 1 --every 0.5 h1 send 10.2.0.2 x", "kill r1",
                 "restart r1", "link r1 r2 loss=5%", "draw x.svg", "record x.script", "record",
                 "help", "# a comment", "quit"]


def test_console_lines_give_their_errors_not_a_traceback(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(console, "time", types.SimpleNamespace(monotonic=Clock().monotonic))
    folder = gen(tmp_path, CHAIN, name="chain", base_port=26000)
    confs, _ = lnxread.read_dir(folder)
    out = io.StringIO()
    typed = console.Console({}, Instant(), script_mode=False, out=out)
    typed.nodes.update({name: FakeNode(name, conf) for name, conf in confs.items()})
    for number, line in cases(CONSOLE_LINES, ROUNDS * 2):
        for node in typed.nodes.values():
            node.status = None  # a killed node runs again, so kill and expect are tried
        try:
            typed.run([line])
        except Exception as err:
            pytest.fail(f"case {number} of seed {SEED}: {err!r} on {line!r}")
    assert "Traceback" not in out.getvalue()


def test_the_console_refuses_odd_lines_and_goes_on(tmp_path):
    """End to end: the console of a running network takes odd bytes, a line of 100,000
    characters and numbers past every limit, says what it refuses, and ends at quit."""
    folder = gen(tmp_path, CHAIN)
    typed = (b"wait 1e10\nexpect h1 x --timeout 1e300\nexpect h1 x --every 1e-300 h1 li\n"
             b"wait nan\nh1 send 10.2.0.2 \xff\xfe odd\n\x1b[2J\n" + b"y" * 100_000 + b"\n"
             b"record " + str(tmp_path / "no" / "such" / "dir").encode() + b"\n"
             b"h1 li\nexpect h1 if0 --timeout " + str(scaled(10)).encode() + b"\nquit\n")
    result = subprocess.run([str(IPNET), "up", str(folder), "--node", str(BIN)], input=typed,
                            capture_output=True, timeout=scaled(60))
    stdout = result.stdout.decode("utf-8", "replace")
    assert "Traceback" not in stdout + result.stderr.decode("utf-8", "replace")
    assert result.returncode == 0, stdout
    for said in ("ipnet: wait needs a number of seconds from 0 to 86400, not '1e10'",
                 "ipnet: --timeout needs seconds from 0 to 86400, not '1e300'",
                 "ipnet: --every needs seconds from 0.1 to 86400",
                 "ipnet: wait needs a number of seconds from 0 to 86400, not 'nan'",
                 "ipnet: record: cannot write ", "h1|  if0  10.0.0.1/24   up",
                 "ipnet: '\\x1b[2J' is neither a node nor a command",
                 "ipnet: 'yyyyyyyyyyyyyyyyyyyy...' is neither a node nor a command"):
        assert said in stdout, stdout
    assert processes_in(folder) == []
