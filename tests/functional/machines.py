"""Several machines on one: network namespaces joined by veth pairs to a bridge.

Each machine is a private network namespace (netns.Netns) with one interface, eth0, holding an
address of 10.77.0.0/24 that exists nowhere else; a further namespace holds the bridge `br0`
that joins them, as a switch would. Nodes started in a machine's namespace bind and send to
those addresses only. close() ends every process inside and, with the namespaces, every
interface, address and the bridge.
"""

from netns import Netns, Unavailable

SUBNET = "10.77.0"


def address(index):
    return f"{SUBNET}.{index + 1}"


class Machines:
    def __init__(self, count):
        self.switch = None
        self.machines = []
        try:
            self.switch = Netns()
            self._run(self.switch, "ip", "link", "add", "br0", "type", "bridge")
            self._run(self.switch, "ip", "link", "set", "br0", "up")
            for index in range(count):
                ns = Netns()
                self.machines.append(ns)
                port = f"port{index}"
                self._run(ns, "ip", "link", "add", "eth0", "type", "veth", "peer", "name", port,
                          "netns", str(self.switch.holder.pid))
                self._run(ns, "ip", "addr", "add", f"{address(index)}/24", "dev", "eth0")
                self._run(ns, "ip", "link", "set", "eth0", "up")
                self._run(self.switch, "ip", "link", "set", port, "master", "br0")
                self._run(self.switch, "ip", "link", "set", port, "up")
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _run(ns, *args):
        result = ns.run(list(args))
        if result.returncode != 0:
            raise Unavailable(f"{' '.join(args)}: {result.stderr.strip()}")

    def __getitem__(self, index):
        return self.machines[index]

    def close(self):
        for ns in self.machines:
            ns.close()
        if self.switch is not None:
            self.switch.close()
        self.machines, self.switch = [], None
