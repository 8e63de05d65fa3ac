"""The pictures of docs/pictures.md are what the tools draw today: drawn again from the same
inputs, they come out byte for byte the same (after a change of the drawing, redraw them with
the commands docs/pictures.md gives)."""

from conftest import REPO
from ipnet_helpers import gen, ipnet, up_script
from test_tcpgraph import tcpgraph

DOCS = REPO / "docs"


def test_the_ring_as_configured_and_with_an_interface_down(tmp_path):
    static = tmp_path / "ring.svg"
    assert ipnet("draw", REPO / "nets" / "ring", "-o", static).returncode == 0
    assert static.read_bytes() == (DOCS / "ring.svg").read_bytes()
    # The same ring on ports of its own: ports are not part of the picture.
    folder = gen(tmp_path, (REPO / "nets" / "ring" / "ring.topo").read_text(), name="ring")
    live = tmp_path / "ring-down.svg"
    script = (DOCS / "ring-down.script").read_text().replace("docs/ring-down.svg", str(live))
    result = up_script(folder, script)
    assert result.returncode == 0, result.stdout
    assert live.read_bytes() == (DOCS / "ring-down.svg").read_bytes()


def test_the_lossy_transfer_graph(tmp_path):
    png = tmp_path / "lossy-transfer.png"
    result = tcpgraph(DOCS / "lossy-transfer.pcap", "-o", png)
    assert result.returncode == 0, result.stderr
    assert png.read_bytes() == (DOCS / "lossy-transfer.png").read_bytes()
