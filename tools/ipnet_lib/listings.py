"""Reads a running node's answers to `lr` and `li` out of its output lines, so the console can
draw the network as it is: which interfaces are up and which routes are in the table.

The node prints each listing as a header and fixed-width rows, on the same output as anything
else it reports; rows are recognised by their form, so other lines between them pass by."""

import re

ROUTES_HEADER = "T       Prefix   Next hop Cost"
IFACES_HEADER = "Name  Addr/Prefix State"
_ROUTE_ROW = re.compile(r"([A-Z?]) +(\d+\.\d+\.\d+\.\d+/\d+) +(\S+) +(-?\d+)\Z")
_IFACE_ROW = re.compile(r"(\S+) +\d+\.\d+\.\d+\.\d+/\d+ +(up|down)\Z")
COMMANDS = ("lr", "li")  # the order the answer is read in: the interface header ends the routes


class ListingQuery:
    """Takes the lines of one node's answer to `lr` then `li` (or, without `routes`, to `li`
    alone). `take` says whether a line was part of the answer; `done` once every interface row
    has come."""

    def __init__(self, interfaces, routes=True):
        self.interfaces = interfaces
        self.stage = "routes header" if routes else "interfaces header"
        self.routes = []  # (type letter, prefix, next hop, cost)
        self.iface_up = {}

    @property
    def done(self):
        return self.stage == "done"

    def take(self, line):
        text = line.strip()
        if self.stage == "routes header":
            if text == ROUTES_HEADER:
                self.stage = "routes"
                return True
        elif self.stage == "routes":
            row = _ROUTE_ROW.match(text)
            if row:
                self.routes.append((row[1], row[2], row[3], int(row[4])))
                return True
            if text == IFACES_HEADER:
                self.stage = "interfaces" if self.interfaces else "done"
                return True
        elif self.stage == "interfaces header":
            if text == IFACES_HEADER:
                self.stage = "interfaces" if self.interfaces else "done"
                return True
        elif self.stage == "interfaces":
            row = _IFACE_ROW.match(text)
            if row:
                self.iface_up[row[1]] = row[2] == "up"
                if len(self.iface_up) >= self.interfaces:
                    self.stage = "done"
                return True
        return False
