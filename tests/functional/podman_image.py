"""The node image built from this build's own output, for podman, with no registry: the root
file system of tools/image_root.py imported as an image (what Containerfile makes from Debian
images, made here from this machine's files)."""

import subprocess
import sys
import tarfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from image_root import NODE_USER, root_fs  # noqa: E402


def build(podman, node_binary, workdir, tag):
    """Imports the image `tag`; raises CalledProcessError with podman's complaint."""
    root = root_fs(node_binary, Path(workdir) / "rootfs")
    archive = Path(workdir) / "rootfs.tar"
    with tarfile.open(archive, "w") as tar:
        tar.add(root, arcname=".")
    subprocess.run(podman + ["import", "--change", 'ENTRYPOINT ["/usr/bin/tini", "--"]',
                             "--change", f"USER {NODE_USER}", "--change", "WORKDIR /tmp", "--change", "ENV PATH=/usr/local/bin:/usr/bin:/bin",
                             str(archive), tag], check=True, capture_output=True, text=True)
