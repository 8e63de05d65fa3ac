"""Command line of ipnet: gen, check, up, kube, down, draw."""

import argparse
import sys

import ipnode_install

from . import check, conditions, distance, draw, generate, kube, kubeconsole, launch, linuxexec, \
    tmuxnet
from . import lnxread
from .forwarding import INITIAL_TTL, STANDARD_TCP_TTL, TCP_TTL
from .lnxread import MAX_TIMER
from .topology import TopologyError

DEFAULT_NODE = ipnode_install.NODE

TOPOLOGY_HELP = """\
topology lines ('#' starts a comment):
  router r1 r2             routers (they forward between their links)
  host h1 h2               hosts (paths begin and end there)
  linux host w1 w2         hosts on the Linux kernel: any program runs there (curl, iperf3)
  linux router k1          a router on the Linux kernel (see docs/linux-nodes.md)
  ospf k1 k2               Linux routers that speak OSPF among themselves (BIRD; with
                           --routing rip, redistributed into RIP at the border)
  link r1 r2 [h1 ...]      one link (one /24 subnet) of two or more members
  line l 5                 routers l1 ... l5 in a line
  ring r 6                 routers r1 ... r6 in a ring
  grid g 3 4               3 x 4 routers g1_1 ... g3_4, linked to right and lower neighbours
  tree t 4 4               fanout 4, depth 4: t1 the root, then level by level (341 routers)
  fattree f 8              k-ary fat tree, k even: core fc<i>, aggregation fa<pod>_<i>,
                           edge fe<pod>_<i>
  random n 1000 3 42       1000 routers n1 ... n1000, connected, average degree 3, seed 42
A group line may end in 'hosts H' (H hosts R-h1 ... R-hH on every edge router R, each on its
own link) or 'hosts H shared' (R and its hosts on one link), either followed by 'linux' for
hosts on the Linux kernel. The edge: every router of a line, ring, grid or random graph, the
leaves of a tree, the edge routers of a fat tree. Examples:
  tree t 4 4 hosts 3
  fattree f 8 hosts 4 shared
  line l 3 hosts 1 linux
Link k is 10.(k mod 256).(k div 256).0/24; up to 65536 links.
"""


def _rip_timers(text):
    parts = text.split(",")
    if len(parts) != 3 or not all(p.isdigit() and 1 <= int(p) <= MAX_TIMER for p in parts):
        raise argparse.ArgumentTypeError(
            f"'{text}' is not three whole numbers of seconds from 1 to {MAX_TIMER}, such as "
            "5,30,20")
    update, timeout, garbage = map(int, parts)
    if timeout <= update:
        raise argparse.ArgumentTypeError(
            f"'{text}': the timeout must be longer than the update interval")
    return update, timeout, garbage


def _tcp_defaults(text):
    words = text.split(":")
    if not 1 <= len(words) <= 2 or words[0] not in lnxread.TCP_PROFILES or (
            len(words) == 2 and words[1] not in lnxread.TCP_PROFILES[words[0]]):
        raise argparse.ArgumentTypeError(
            "expected classic[:none|tahoe] or standard[:none|tahoe|reno|newreno|cubic]")
    return "tcp " + " ".join(words)


def _gen(args):
    if not 1 <= args.base_port <= 65535:
        print("ipnet gen: --base-port must be from 1 to 65535", file=sys.stderr)
        return 2
    if args.rip_timers and args.routing != "rip":
        print("ipnet gen: --rip-timers needs --routing rip", file=sys.stderr)
        return 2
    if args.default_routes and args.routing != "static":
        print("ipnet gen: --default-routes is for static routes", file=sys.stderr)
        return 2
    rip = generate.Rip(args.rip_timers) if args.routing == "rip" else None
    try:
        files, chans = generate.network(args.topology, args.base_port, rip, args.place,
                                        args.default_routes)
    except TopologyError as err:
        for message in err.messages:
            print(message, file=sys.stderr)
        return 2
    if args.tcp:  # the line ends each node's file (a Linux node's file has no such line)
        make, linux = files.make, getattr(files, "linux", ())
        files.make = lambda node: make(node) + ("" if node in linux else f"{args.tcp}\n")
    try:
        generate.write(args.out_dir, files)
        conditions.write(args.out_dir, chans)
    except OSError as err:
        print(f"ipnet gen: cannot write {err.filename}: {err.strerror}", file=sys.stderr)
        return 2
    tcp_ttl = STANDARD_TCP_TTL if args.tcp and args.tcp.split()[1] == "standard" else TCP_TTL
    far = distance.warning(*distance.far_pair(files.plan, min(tcp_ttl, INITIAL_TTL)), tcp_ttl)
    if far:
        print(f"ipnet gen: warning: {far}", file=sys.stderr)
    impaired = len({c.link for c in chans})
    also = (f"; {impaired} impaired link(s), {len(chans)} relay channels in "
            f"{args.out_dir}/{conditions.FILE_NAME}" if chans else "")
    print(f"ipnet gen: {len(files)} configuration files in {args.out_dir}{also}")
    return 0


def _check(args):
    return check.run(args.dir)


def _up(args):
    if args.kube:
        if args.web:
            print("ipnet up: --web watches a local network only, not --kube", file=sys.stderr)
            return 2
        return kubeconsole.up(args)
    if not args.dir:
        print("ipnet up: give the folder of a network, or --kube NAMESPACE", file=sys.stderr)
        return 2
    return launch.up(args)


def _kube(args):
    rip = generate.Rip(args.rip_timers) if args.routing == "rip" else None
    try:
        files = kube.manifests(args.source, args.namespace, args.image, args.base_port, rip,
                               args.log_level)
        kube.write(args.out_dir, files)
    except TopologyError as err:
        for message in err.messages:
            print(message, file=sys.stderr)
        return 2
    except OSError as err:
        print(f"ipnet kube: cannot write {err.filename}: {err.strerror}", file=sys.stderr)
        return 2
    print(f"ipnet kube: {len(files) - 1} nodes of namespace {args.namespace} in {args.out_dir}: "
          f"kubectl apply -f {args.out_dir}")
    return 0


def _down(args):
    return tmuxnet.down(args.dir)


def _draw(args):
    return draw.run(args.source, args.output)


def _parser():
    parser = argparse.ArgumentParser(
        prog=ipnode_install.program("ipnet"),
        description="Generate, check, run, script and draw virtual networks.")
    parser.add_argument("--version", action="version",
                        version=ipnode_install.version_line("ipnet"))
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("gen", help="write one <node>.lnx per node of a topology file",
                       description="Write one <node>.lnx per node of a topology file "
                                   "(<node>.linux for a node on the Linux kernel).",
                       epilog=TOPOLOGY_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("topology")
    p.add_argument("out_dir")
    p.add_argument("--base-port", type=int, default=5000, help="first UDP port (default 5000)")
    p.add_argument("--routing", choices=("static", "rip"), default="static",
                   help="static routes written out (default), or routers that speak RIP")
    p.add_argument("--rip-timers", type=_rip_timers, metavar="U,T,G",
                   help="RIP update, timeout and garbage-collection seconds (with --routing rip)")
    p.add_argument("--default-routes", action="store_true",
                   help="static routers send toward the network's centre by a default route "
                        "and list only the links they send another way (tables of a tree grow "
                        "with what lies below a router, not with the network)")
    p.add_argument("--place", metavar="PLACEMENT",
                   help="a file of 'MACHINE NODE...' lines (MACHINE an address or a name), or "
                        "'each' for a machine per node named like it: links between machines "
                        "use the machines' addresses or names")
    p.add_argument("--tcp", type=_tcp_defaults, metavar="PROFILE[:ALGORITHM]",
                   help="a 'tcp' line in every file: the nodes' TCP profile (classic or "
                        "standard) and congestion control, such as standard:cubic")
    p.set_defaults(run=_gen)

    p = sub.add_parser("check", help="find faults in the *.lnx files of a folder")
    p.add_argument("dir")
    p.set_defaults(run=_check)

    p = sub.add_parser("up", help="start one node per *.lnx file of a folder")
    p.add_argument("dir", nargs="?")
    p.add_argument("--kube", metavar="NAMESPACE",
                   help="drive the network running in this Kubernetes namespace instead")
    p.add_argument("--kubectl", default="kubectl", help=argparse.SUPPRESS)
    p.add_argument("--machine", metavar="M",
                   help="start only the nodes that 'ipnet gen --place' put on machine M")
    p.add_argument("--tmux", action="store_true", help="one tmux window per node")
    p.add_argument("--script", help="run console lines from a file, then stop")
    p.add_argument("--log-level", help="the nodes' -log-level")
    p.add_argument("--node", default=str(DEFAULT_NODE), help="the node program")
    p.add_argument("--capture", metavar="FILE.pcapng",
                   help="record every datagram entering an impaired link, once per link it "
                        "crosses: pcapng with one interface per link, named like h1-r1 "
                        "(the relay's --pcap; tools/tcpgraph --link chooses one); and every "
                        "packet of a Linux node's links in FILE-NODE-IFACE.pcap")
    p.add_argument("--seed", type=int, metavar="N",
                   help="seed of the impaired links' random decisions (default: random, "
                        "written in linkimpair.log)")
    p.add_argument("--web", metavar="[ADDRESS:]PORT",
                   help="serve a live page of the network (address 127.0.0.1 unless given)")
    p.set_defaults(run=_up)

    p = sub.add_parser("kube", help="write the Kubernetes manifests of a network")
    p.add_argument("source", metavar="TOPOLOGY|DIR")
    p.add_argument("out_dir")
    p.add_argument("--namespace", required=True, help="the namespace the network runs in")
    p.add_argument("--image", required=True, help="the node image (see Containerfile)")
    p.add_argument("--base-port", type=int, default=5000, help="first UDP port (default 5000)")
    p.add_argument("--routing", choices=("static", "rip"), default="static")
    p.add_argument("--rip-timers", type=_rip_timers, metavar="U,T,G")
    p.add_argument("--log-level", help="the nodes' -log-level")
    p.set_defaults(run=_kube)

    p = sub.add_parser("down", help="end the tmux session started by 'up --tmux'")
    p.add_argument("dir")
    p.set_defaults(run=_down)

    p = sub.add_parser("exec", help="run a command (a shell when none is given) in a Linux "
                                    "node of a running network")
    p.add_argument("dir")
    p.add_argument("node")
    p.add_argument("command", nargs=argparse.REMAINDER, metavar="-- COMMAND")
    p.add_argument("--node-program", default=str(DEFAULT_NODE), help=argparse.SUPPRESS)
    p.set_defaults(run=linuxexec.run)

    p = sub.add_parser("draw", help="draw a network (a folder of *.lnx files or a topology)")
    p.add_argument("source", metavar="DIR|TOPOLOGY")
    p.add_argument("-o", "--output", required=True, metavar="FILE.svg|FILE.png")
    p.set_defaults(run=_draw)
    return parser


def main(argv=None):
    for stream in (sys.stdout, sys.stderr):  # names and lines of any bytes can be printed
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    args = _parser().parse_args(argv)
    return args.run(args)
