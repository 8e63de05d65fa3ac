"""Start-up, options, configuration errors and the bare command loop of one node process."""

import subprocess

import pytest

from conftest import BIN, Node, scaled

LISTING = (
    "  -config string\n"
    "    \tConfiguration file\n"
    "  -log-level string\n"
    "    \tDebug level (default \"warn\")\n"
)
USAGE = f"Usage of {BIN}:\n" + LISTING
# The sixteen commands every node has, in their order; the operator's tools follow them.
BASE_COMMANDS = (
    "      exit Terminate this program\n"
    "        li List interfaces\n"
    "        lr List routes\n"
    "        ln List available neighbors\n"
    "        up Enable an interface\n"
    "      down Disable an interface\n"
    "      send Send test packet\n"
    "        ls List sockets\n"
    "         a Listen on a port\n"
    "         c Connect to a TCP socket\n"
    "         s Send on a socket\n"
    "         r Receive on a socket\n"
    "        sf Send a file\n"
    "        rf Receive a file\n"
    "        sd Shutdown socket\n"
    "        cl Close socket\n"
)
COMMANDS = BASE_COMMANDS + (
    "      ping Send echo requests to a host\n"
    "traceroute Show the routers on the way to a host\n"
    "      perf Measure TCP throughput between nodes\n"
)
CONFIG = "interface if0 10.0.0.1/24 127.0.0.1:{port}\nneighbor 10.0.0.2 at 127.0.0.1:1 via if0\n"


def run_once(args, stdin=b""):
    """Runs the node to its end with the given standard input."""
    proc = subprocess.run(
        [BIN, *args], input=stdin, capture_output=True, timeout=scaled(10)
    )
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


@pytest.fixture
def config(tmp_path):
    path = tmp_path / "node.lnx"
    path.write_text(CONFIG.format(port=0))
    return str(path)


def test_no_options_prints_listing_and_error():
    status, out, err = run_once([])
    assert status == 2
    assert out == ""
    assert err == LISTING + "Error: no config file given\n"


@pytest.mark.parametrize(
    "args, first_line",
    [
        (["-x"], "flag provided but not defined: -x"),
        (["-config", "a", "--nope=1"], "flag provided but not defined: -nope"),
        (["-config"], "flag needs an argument: -config"),
        (["---config", "a"], "bad flag syntax: ---config"),
        (["-=a"], "bad flag syntax: -=a"),
    ],
)
def test_bad_options(args, first_line):
    status, out, err = run_once(args)
    assert status == 2
    assert out == ""
    assert err == first_line + "\n" + USAGE


@pytest.mark.parametrize("flag", ["-h", "-help", "--help"])
def test_help_option(flag):
    status, out, err = run_once([flag])
    assert status == 0
    assert err == USAGE


def test_options_after_first_plain_word_are_ignored(config):
    status, _, err = run_once(["-config", config, "extra", "-log-level", "bogus"])
    assert status == 0
    assert err == ""


@pytest.mark.parametrize("level", ["Warn", "WARN", "fatal", ""])
def test_unknown_log_level(config, level):
    status, out, err = run_once(["-config", config, "-log-level", level])
    assert status == 2
    assert err == "unsupported log level\n"


def test_missing_config_file(tmp_path):
    status, _, err = run_once(["-config", str(tmp_path / "missing.lnx")])
    assert status == 2
    assert err == "Unable to open file\n"


def test_bad_fifth_line_is_reported(tmp_path):
    path = tmp_path / "bad.lnx"
    path.write_text(
        "# a comment\n"
        "interface if0 10.0.0.1/24 127.0.0.1:5000\n"
        "\n"
        "neighbor 10.0.0.2 at 127.0.0.1:5001 via if0\n"
        "routing Static\n"
    )
    status, out, err = run_once(["-config", str(path)])
    assert status == 2
    assert out == ""
    assert err == "Parse error on line 5:  Invalid routing type:  Static\n"


def test_help_lists_registered_commands(config, launch):
    node = launch(config)
    out = node.run("help", COMMANDS)
    assert out == COMMANDS
    node.close_stdin()
    assert node.wait_exit() == 0
    assert node.stdout() == COMMANDS


def test_loop_lines_from_pipe(config, launch):
    node = launch(config)
    mark = node.cmd("HELP")
    node.cmd("")
    node.cmd("   ")
    node.cmd("help me")
    node.close_stdin()
    assert node.wait_exit() == 0
    assert node.stdout(mark) == (
        "Invalid command: HELP\n"
        "Commands: \n" + COMMANDS + COMMANDS
    )


def test_long_script_keeps_queued_texts_in_order_without_a_fixed_pause(config):
    # `a` without a port queues its complaint for the printer task; `li` prints directly. After
    # each command the loop waits only until the printer caught up: 2000 commands finish far
    # sooner than 2000 fixed 50 ms pauses (100 s) could, and every complaint still comes before
    # the listing of the command after it.
    complaint = "format should be: a <port>\n"
    proc = subprocess.run([BIN, "-config", config], input=b"a\nli\n" * 1000,
                          capture_output=True, timeout=scaled(30))
    assert proc.returncode == 0
    out = proc.stdout.decode()
    assert out.startswith(complaint + "Name ")
    listing = out[len(complaint):out.index(complaint, len(complaint))]
    assert out == (complaint + listing) * 1000


@pytest.mark.parametrize("line", ["exit", "exit now please", "  exit  "])
def test_exit_command(config, launch, line):
    node = launch(config)
    node.cmd(line)
    node.cmd("help")  # never read: the process is gone
    assert node.wait_exit() == 1
    node.out.thread.join(timeout=scaled(5))  # the pipe's last bytes may still be unread
    assert node.stdout() == "Exiting..."


def test_end_of_input_ends_with_status_zero(config):
    status, out, err = run_once(["-config", config])
    assert (status, out, err) == (0, "", "")


START_RECORDS = [
    'msg=" info Started interface         interface=if0"',
    'msg=" info Started interface         interface=if1"',
    'msg=" info Started packet handler   "',
    'msg=" info Starting repl...         "',
    'msg=" info Starting repl...         "',
]


@pytest.fixture
def two_if_config(tmp_path):
    path = tmp_path / "node.lnx"
    path.write_text(
        "interface if0 10.0.0.1/24 127.0.0.1:0\n"
        "interface if1 10.1.0.1/24 127.0.0.1:0\n"
        "neighbor 10.0.0.2 at 127.0.0.1:1 via if0\n"
    )
    return str(path)


def start_records(err):
    lines = err.splitlines()
    for line in lines:
        assert line.startswith("time=")
        assert " level=INFO " in line
    return [line.split(" level=INFO ", 1)[1] for line in lines]


def test_info_level_logs_start_in_fixed_order(two_if_config):
    status, _, err = run_once(["-config", two_if_config, "-log-level", "info"])
    assert status == 0
    assert start_records(err) == START_RECORDS


def test_start_records_keep_their_order_on_one_busy_core(two_if_config):
    # One core shared with a process that never sleeps: the scheduler is free to run the
    # node's tasks in any order, and the records must come out in the same order anyway.
    busy = subprocess.Popen(["taskset", "-c", "0", "sh", "-c", "while :; do :; done"])
    try:
        for _ in range(5):
            proc = subprocess.run(
                ["taskset", "-c", "0", BIN, "-config", two_if_config, "-log-level", "info"],
                input=b"", capture_output=True, timeout=scaled(20),
            )
            assert proc.returncode == 0
            assert start_records(proc.stderr.decode()) == START_RECORDS
    finally:
        busy.kill()
        busy.wait()


@pytest.mark.parametrize("level", ["warn", "error"])
def test_quiet_levels_hide_field_logger(config, level):
    status, _, err = run_once(["-config", config, "-log-level", level])
    assert (status, err) == (0, "")
