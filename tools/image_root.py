#!/usr/bin/python3
"""The root file system of the node image from this machine's own files: the node program and
linuxnode beside it, tini, socat, test, and for Linux nodes sh and ping, with the shared
libraries they load, a user of the node's own (uid 10001), /tmp. `make image-local` builds the
image FROM scratch on it (Containerfile.local), with no registry; the pod tests import it from
the same files.

    image_root.py NODE_PROGRAM ROOT_DIR"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

PROGRAMS = {"/usr/bin/tini": "usr/bin/tini", "/usr/bin/socat": "usr/bin/socat",
            "/usr/bin/test": "usr/bin/test", "/bin/sh": "bin/sh", "/usr/bin/ping": "usr/bin/ping"}
NODE_USER = 10001


def _libraries(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    return {m for m in re.findall(r"(/\S+\.so[.\d]*)", out)}


def root_fs(node_binary, root):
    root = Path(root)
    programs = dict(PROGRAMS, **{str(node_binary): "usr/local/bin/ipnode",
                                 str(Path(node_binary).with_name("linuxnode")):
                                 "usr/local/bin/linuxnode"})
    libs = set()
    for source, target in programs.items():
        dest = root / target
        dest.parent.mkdir(parents=True, exist_ok=True)
        # Contents only: no file capabilities (ping's), which a container without them in its
        # bounding set could not run.
        shutil.copyfile(os.path.realpath(source), dest)
        dest.chmod(0o755)
        libs |= _libraries(source)
    for lib in libs:
        real = os.path.realpath(lib)
        dest = root / lib.lstrip("/")
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(real, dest)
    etc = root / "etc"
    etc.mkdir(exist_ok=True)
    (etc / "passwd").write_text(f"root:x:0:0::/:/nonexistent\n"
                                f"ipnode:x:{NODE_USER}:{NODE_USER}::/nonexistent:/nonexistent\n")
    (etc / "group").write_text(f"root:x:0:\nipnode:x:{NODE_USER}:\n")
    (etc / "nsswitch.conf").write_text("hosts: files dns\n")
    tmp = root / "tmp"
    tmp.mkdir(exist_ok=True)
    tmp.chmod(0o1777)
    return root


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    root_fs(sys.argv[1], sys.argv[2])
