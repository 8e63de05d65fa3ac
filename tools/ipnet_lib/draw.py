"""`ipnet draw`: the picture of a network from its folder of configurations or its topology."""

import sys
from pathlib import Path

from . import conditions, lnxread, netpicture, render, textfile, topology


def picture_of(source):
    """The Picture of a folder of *.lnx files or of a topology file; raises
    topology.TopologyError with every problem found."""
    path = Path(source)
    if path.is_dir():
        confs, problems = lnxread.read_dir(path)
        if not confs:
            problems.append(f"{path}: no *.lnx files")
        try:
            chans = conditions.read(path)
        except ValueError as err:
            problems.append(str(err))
        if problems:
            raise topology.TopologyError(problems)
        conditions.resolve(confs, chans)
        picture = netpicture.of_configurations(confs)
        conditions.label_links(picture, chans)
        return picture
    try:
        text = textfile.read(path)
    except textfile.TextFileError as err:
        raise topology.TopologyError([str(err)])
    return netpicture.of_topology(topology.parse(path, text))


def _count(number, word):
    return f"{number} {word}{'' if number == 1 else 's'}"


def summary(picture):
    routers = sum(n.router for n in picture.nodes)
    down = ", ".join(f"{e.node} {e.ifname}" for e in picture.down_ends)
    return (f"{_count(len(picture.nodes) - routers, 'host')}, {_count(routers, 'router')}, "
            f"{_count(len(picture.links), 'link')}" + (f"; down: {down}" if down else ""))


def run(source, output):
    if render.format_of(output) is None:
        print(f"ipnet draw: -o wants FILE.svg or FILE.png, not '{output}'", file=sys.stderr)
        return 2
    try:
        picture = picture_of(source)
    except topology.TopologyError as err:
        for message in err.messages:
            print(message, file=sys.stderr)
        return 2
    try:
        render.write_picture(picture, output)
    except render.DrawError as err:
        print(f"ipnet draw: {err}", file=sys.stderr)
        return 1
    print(f"ipnet draw: {summary(picture)} in {output}")
    return 0
