"""The standard profile of the node's TCP against the Linux kernel's, in a private network
namespace (kernelnet.py): through a lossy link SACK recovers what the classic profile waits
for; a 3 s outage no longer ends a transfer.

    kernel 10.5.0.2 --[tunlink]--(linkimpair)-- 10.5.0.1 r1 10.6.0.1 ---- 10.6.0.2 h2
"""

import threading
import time

import pytest

from kernelnet import impaired_kernel_net  # noqa: F401 (fixture)
from netns import netns  # noqa: F401 (the fixture)
from test_kernel_tcp import H2, assert_never_gave_up, kernel_to_node, node_to_kernel
from test_tcp_files import MIB, payload


def timed(fn):
    start = time.monotonic()
    fn()
    return time.monotonic() - start


# The kernel's own SACK, timestamps and window scaling, switched in its namespace.
KERNEL_OPTIONS = ("net.ipv4.tcp_sack", "net.ipv4.tcp_timestamps", "net.ipv4.tcp_window_scaling")


def kernel_options(netns, on):
    for name in KERNEL_OPTIONS:
        assert netns.run(["sysctl", "-qw", f"{name}={int(on)}"]).returncode == 0


@pytest.mark.parametrize("direction", ["kernel -> node", "node -> kernel"])
def test_sack_at_least_doubles_goodput_over_a_lossy_link(impaired_kernel_net, tmp_path,
                                                          direction):
    # The same 3% loss (same seed) for both, one after the other in this run. Node to kernel
    # the node opens in the classic profile, then with "standard cubic". Kernel to node the
    # node answers in the standard profile whatever its tcp line (the kernel's SYN carries
    # options): first with the kernel's options off, which leaves the classic profile's
    # 64 KiB window and no SACK, then with them on.
    data = payload(8 * MIB, 7)
    took = {}
    for profile, how in [("classic", None), ("standard", "standard cubic")]:
        netns, nodes, link, relay = impaired_kernel_net("--loss", "0.03", "--seed", "7",
                                                        tcp=how)
        run_dir = tmp_path / profile
        run_dir.mkdir()
        if direction == "kernel -> node":
            kernel_options(netns, profile == "standard")
            # Until the file is read: the close after it (a FIN lost on the lossy link and
            # sent again) is no part of the goodput.
            took[profile] = kernel_to_node(netns, nodes["h2"], H2, data, run_dir, timeout=120)
        else:
            took[profile] = timed(lambda: node_to_kernel(netns, nodes["h2"], data, run_dir,
                                                         timeout=120))
        assert_never_gave_up(nodes["h2"])
        link.stop()
        relay.stop()
        for node in nodes.values():
            node.stop()
    goodput = {p: len(data) * 8 / t / 1e6 for p, t in took.items()}
    print(f"{direction}: goodput classic {goodput['classic']:.2f} Mbit/s, "
          f"standard {goodput['standard']:.2f} Mbit/s")
    # SACK wins about tenfold either way (node to kernel 14 to 26 times in runs beside a
    # spinning core): twice leaves a loaded machine room.
    assert goodput["standard"] >= 2 * goodput["classic"], goodput


def test_a_three_second_outage_does_not_end_a_standard_transfer(impaired_kernel_net, tmp_path):
    # At 20 Mbit/s the file takes about 3 s: the outage falls in its middle.
    netns, nodes, _, relay = impaired_kernel_net("--rate", "20mbit", "--queue", "100",
                                                 tcp="standard cubic")
    data = payload(8 * MIB, 8)

    def outage():
        time.sleep(1)
        drop = ["-i", "ipk0", "-j", "DROP"]
        assert netns.run(["iptables", "-I", "INPUT", *drop]).returncode == 0
        try:
            time.sleep(3)
        finally:
            netns.run(["iptables", "-D", "INPUT", *drop])

    cut = threading.Thread(target=outage)
    cut.start()
    try:
        took = timed(lambda: node_to_kernel(netns, nodes["h2"], data, tmp_path, timeout=60))
    finally:
        cut.join()
    assert took > 4  # the transfer went on through the whole outage
    print(f"8 MiB with a 3 s outage: {took:.1f} s")
    assert_never_gave_up(nodes["h2"])
