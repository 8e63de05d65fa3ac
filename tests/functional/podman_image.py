"""The node image built from this build's own output, for podman, with no registry: a root
file system of the node program, tini, socat and test with the shared libraries they load,
imported as an image (what Containerfile makes from Debian images, made here from this
machine's files)."""

import os
import re
import shutil
import subprocess
import tarfile
from pathlib import Path

PROGRAMS = {"/usr/bin/tini": "usr/bin/tini", "/usr/bin/socat": "usr/bin/socat",
            "/usr/bin/test": "usr/bin/test"}
NODE_USER = 10001


def _libraries(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    return {m for m in re.findall(r"(/\S+\.so[.\d]*)", out)}


def root_fs(node_binary, root):
    root = Path(root)
    programs = dict(PROGRAMS, **{str(node_binary): "usr/local/bin/ipnode"})
    libs = set()
    for source, target in programs.items():
        dest = root / target
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, dest)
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


def build(podman, node_binary, workdir, tag):
    """Imports the image `tag`; raises CalledProcessError with podman's complaint."""
    root = root_fs(node_binary, Path(workdir) / "rootfs")
    archive = Path(workdir) / "rootfs.tar"
    with tarfile.open(archive, "w") as tar:
        tar.add(root, arcname=".")
    subprocess.run(podman + ["import", "--change", 'ENTRYPOINT ["/usr/bin/tini", "--"]',
                             "--change", f"USER {NODE_USER}", "--change", "WORKDIR /tmp", "--change", "ENV PATH=/usr/local/bin:/usr/bin:/bin",
                             str(archive), tag], check=True, capture_output=True, text=True)
