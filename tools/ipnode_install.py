"""Where the tools find what they share, in the source tree or installed by `make install`:
the version (the VERSION file) and the node program. Installed, this module lives in
PREFIX/share/ipnode/python with VERSION one folder up and the programs in PREFIX/bin; in the
tree it lives in tools/, VERSION one folder up and the node in build/."""

from pathlib import Path

_HERE = Path(__file__).resolve().parent
_IN_TREE = (_HERE.parent / "CMakeLists.txt").is_file()

VERSION = (_HERE.parent / "VERSION").read_text().strip()
NODE = _HERE.parent / "build" / "ipnode" if _IN_TREE else _HERE.parents[2] / "bin" / "ipnode"


def program(tool):
    """How the tool is called in its usage lines."""
    return f"tools/{tool}" if _IN_TREE else tool


def version_line(tool):
    return f"{tool} (ipnode) {VERSION}"
