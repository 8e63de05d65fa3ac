"""Command line of ipnet: gen, check."""

import argparse
import sys

from . import check, generate
from .topology import TopologyError


def _gen(args):
    if not 1 <= args.base_port <= 65535:
        print("ipnet gen: --base-port must be from 1 to 65535", file=sys.stderr)
        return 2
    try:
        files = generate.configurations(args.topology, args.base_port)
    except TopologyError as err:
        for message in err.messages:
            print(message, file=sys.stderr)
        return 2
    generate.write(args.out_dir, files)
    print(f"ipnet gen: {len(files)} configuration files in {args.out_dir}")
    return 0


def _check(args):
    return check.run(args.dir)


def _parser():
    parser = argparse.ArgumentParser(
        prog="tools/ipnet", description="Generate and check virtual networks.")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("gen", help="write one <node>.lnx per node of a topology file")
    p.add_argument("topology")
    p.add_argument("out_dir")
    p.add_argument("--base-port", type=int, default=5000, help="first UDP port (default 5000)")
    p.set_defaults(run=_gen)

    p = sub.add_parser("check", help="find faults in the *.lnx files of a folder")
    p.add_argument("dir")
    p.set_defaults(run=_check)

    return parser


def main(argv=None):
    args = _parser().parse_args(argv)
    return args.run(args)
