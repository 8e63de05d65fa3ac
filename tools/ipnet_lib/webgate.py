"""Who may use the page of `ipnet up --web`: the user who started the network, holding the
token the console printed, from the page's own origin; and what the page's actions may touch."""

import hmac
import ipaddress
import secrets
import socket
from pathlib import Path


def is_wildcard(host):
    return host in ("0.0.0.0", "::", "")


def _is_ip_literal(name):
    try:
        ipaddress.ip_address(name.strip("[]"))
    except ValueError:
        return False
    return True


FILE_COMMANDS = ("sf", "rf")  # the node's commands that name a file, as their first argument


def outside_folder(command, folder):
    """The file a node command names when it lies outside `folder` (the node runs there), or
    None. The node splits its line at every single space, as done here."""
    words = command.strip(" \t\r\n\v\f").split(" ")
    if words[0] not in FILE_COMMANDS or len(words) < 2:
        return None
    name = words[1]
    base = Path(folder).resolve()
    target = (base / name).resolve()
    if not name or base not in target.parents:
        return name
    return None


class Gate:
    """Who may use the page: the token, and the Host, Origin and Sec-Fetch-Site a browser
    sends. One per served page; `check` gives the reason a request is refused, or None."""

    HEADER = "X-Ipnet-Token"

    def __init__(self, host, port, token=None):
        self.token = token or secrets.token_urlsafe(24)
        self.bound, self.port = host, port
        self.refused = 0

    @property
    def cookie(self):
        return f"ipnet-token-{self.port}"  # cookies do not tell ports apart: one name each

    def host_allowed(self, host_header):
        name, colon, port = (host_header or "").rpartition(":")
        if not colon or port != str(self.port) or not name:
            return False
        name = name.lower()
        if name in ("localhost", "127.0.0.1", "[::1]"):
            return True
        if is_wildcard(self.bound):
            # Any of the machine's addresses or names, never a name only a foreign DNS gives.
            return _is_ip_literal(name) or name in (socket.gethostname().lower(),
                                                    socket.getfqdn().lower())
        return name.strip("[]") == self.bound.lower().strip("[]")

    def _token_matches(self, given):
        return bool(given) and hmac.compare_digest(given.encode(), self.token.encode())

    def check(self, method, path, headers, cookies, query):
        """The reason to refuse, or None."""
        host = headers.get("Host", "")
        if not self.host_allowed(host):
            return 400, f"this page is not served as '{host}'"
        origin = headers.get("Origin")
        if origin is not None and origin != f"http://{host}":
            return 403, f"requests from {origin} are refused"
        site = headers.get("Sec-Fetch-Site")
        if site is not None and site not in ("same-origin", "none"):
            return 403, f"requests from another site ({site}) are refused"
        given = headers.get(self.HEADER) or cookies.get(self.cookie)
        if path == "/" and method == "GET" and "token" in query:
            given = query["token"]
        if not self._token_matches(given):
            return 403, "no valid token: open the address the console printed"
        return None
