"""The congestion-control lab's smoke run: one cell of bench/cclab.py and one figure through
its whole path (network, bottleneck, capture, goodput, trace, table, picture)."""

import csv
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BIN, REPO, scaled


def test_one_cell_of_the_lab_measures_its_goodput_and_draws_its_window(tmp_path):
    pytest.importorskip("matplotlib")
    if not (Path(BIN).parent / "linkimpair").exists():
        pytest.skip("linkimpair is not built")
    r = subprocess.run([sys.executable, str(REPO / "bench" / "cclab.py"), "--quick",
                        "--parts", "grid,figures", "--algorithms", "reno", "--losses", "0",
                        "--duration", "2", "--figure-duration", "2", "--out", str(tmp_path),
                        "--node", BIN], capture_output=True, text=True, timeout=scaled(120))
    assert r.returncode == 0, r.stdout + r.stderr
    rows = list(csv.DictReader(open(tmp_path / "runs.csv")))
    assert sorted(row["part"] for row in rows) == ["figures", "grid"]
    # A flow through an empty 10 Mbit/s bottleneck: well above nothing on any machine.
    assert all(float(row["goodput_mbps"]) > 0.5 for row in rows), rows
    assert (tmp_path / "grid.md").read_text().count("| reno | 40 | 1×BDP |") == 1
    assert (tmp_path / "cwnd-rtt40-loss0.png").stat().st_size > 0
    assert (tmp_path / "traces").is_dir()
