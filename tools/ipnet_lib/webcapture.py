"""Captures of one link for the page of `ipnet up --web`, as pcap files of the link's IPv4
packets (link type 101, raw IPv4: what Wireshark and tcpgraph read).

Every link is UDP between the nodes' interface endpoints, so a link's packets are the
datagrams its members' interfaces send: `tcpdump` captures those (by source address and port,
so a datagram the relay of an impaired link passes on is not counted twice), writing to a pipe
this process reads on the page's loop; the download strips the outer IPv4 and UDP headers.
Capturing needs tcpdump and the right to capture (root, or CAP_NET_RAW on tcpdump)."""

import asyncio
import ctypes
import shutil
import signal
import struct
import tempfile
from pathlib import Path

from tcpgraph_lib import pcapfile

MAX_BYTES = 256 << 20  # of one capture; it stops there
STARTED_SECONDS = 1.0  # tcpdump says within this whether it may capture
LINKTYPE_RAW_IPV4 = 101
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """A tcpdump must not outlive the page that started it, however that ends."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


def inner_packets(capture_path):
    """[(seconds, IPv4 packet)] the UDP datagrams of a capture carry."""
    packets, _, _ = pcapfile.read(capture_path)
    inner = []
    for seconds, outer, _ in packets:
        header = (outer[0] & 0x0F) * 4
        if len(outer) >= header + 8 + 20 and outer[9] == 17:
            inner.append((seconds, outer[header + 8:]))
    return inner


def raw_pcap(packets):
    """A classic pcap file of raw IPv4 packets."""
    out = [struct.pack("<IHHiIII", pcapfile.MAGIC_MICRO, 2, 4, 0, 0, 65535, LINKTYPE_RAW_IPV4)]
    for seconds, packet in packets:
        whole = int(seconds)
        out.append(struct.pack("<IIII", whole, int((seconds - whole) * 1e6), len(packet),
                               len(packet)))
        out.append(packet)
    return b"".join(out)


class Capture:
    def __init__(self, path):
        self.path = path
        self.proc = None
        self.reader = None
        self.size = 0
        self.note = ""  # why it stopped, when it stopped on its own

    @property
    def running(self):
        return self.proc is not None and self.proc.returncode is None


class Captures:
    def __init__(self):
        self.folder = Path(tempfile.mkdtemp(prefix="ipnet-captures-"))  # 0700: ours alone
        self.captures = {}  # link index -> Capture

    @staticmethod
    def _filter(ends):
        return " or ".join(f"(src host {host} and src port {port})" for host, port in ends)

    async def start(self, link, ends):
        """Starts capturing the datagrams sent from `ends` [(host, port)]; the reason it cannot,
        or None."""
        tcpdump = shutil.which("tcpdump")
        if tcpdump is None:
            return "capturing needs tcpdump (apt-get install tcpdump)"
        held = self.captures.get(link)
        if held is not None and held.running:
            return "this link is being captured already"
        device = "lo" if all(h.startswith("127.") for h, _ in ends) else "any"
        capture = self.captures[link] = Capture(self.folder / f"link-{link}.pcap")
        capture.proc = await asyncio.create_subprocess_exec(
            tcpdump, "-i", device, "-U", "--immediate-mode", "-s", "0", "-w", "-",
            f"udp and ({self._filter(ends)})",
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            preexec_fn=_die_with_parent)
        capture.reader = asyncio.ensure_future(self._read(capture))
        started = asyncio.ensure_future(capture.proc.stderr.readline())
        done, _ = await asyncio.wait([started], timeout=STARTED_SECONDS)
        if capture.proc.returncode is not None or (done and b"listening" not in started.result()):
            await self.stop(link)
            said = started.result().decode(errors="replace").strip() if done else ""
            return f"tcpdump cannot capture: {said or 'it ended'}"
        if not done:
            started.cancel()
        return None

    async def _read(self, capture):
        with open(capture.path, "wb") as out:
            while chunk := await capture.proc.stdout.read(65536):
                if capture.size + len(chunk) > MAX_BYTES:
                    capture.note = f"stopped at {MAX_BYTES >> 20} MiB"
                    capture.proc.terminate()
                    break
                out.write(chunk)
                out.flush()
                capture.size += len(chunk)

    async def stop(self, link):
        capture = self.captures.get(link)
        if capture is None or capture.proc is None:
            return "this link is not being captured"
        if capture.running:
            capture.proc.terminate()
        await capture.proc.wait()
        await capture.reader
        return None

    def pcap(self, link):
        """The capture so far as raw IPv4 pcap bytes, or None when there is none."""
        capture = self.captures.get(link)
        if capture is None or not capture.path.exists():
            return None
        try:
            return raw_pcap(inner_packets(capture.path))
        except pcapfile.CaptureError:
            return raw_pcap([])  # nothing whole captured yet

    def state(self, link):
        capture = self.captures.get(link)
        if capture is None:
            return {"running": False, "bytes": 0, "note": ""}
        return {"running": capture.running, "bytes": capture.size, "note": capture.note}

    def close(self):
        for capture in self.captures.values():
            if capture.running:
                capture.proc.terminate()
        shutil.rmtree(self.folder, ignore_errors=True)
