"""A Picture written in graphviz's DOT language: routers as ellipses, hosts as rounded boxes,
a two-member link as one line, a link of one or of three and more members as a small hub box,
every line end labelled with its interface and address, down interfaces dashed and red."""

from html import escape

FONT = "Helvetica"
ROUTER_FILL, HOST_FILL, HUB_FILL, STOPPED_FILL = "#d6e6f5", "#fbe8c8", "#eeeeee", "#f2f2f2"
LINUX_FILL = "#d9f0d3"  # a node on the Linux kernel, host or router
DOWN_COLOUR, LINE_COLOUR = "#c0392b", "#555555"


def _q(text):
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return f'"{escaped}"'


def _attrs(**attrs):
    return "[" + ", ".join(f"{k}={v}" for k, v in attrs.items()) + "]"


def _end_label(end):
    return _q(f"{end.ifname}\n{end.addr}" + ("\n(down)" if end.down else ""))


def _route_rows(node):
    rows = []
    for r in node.routes:
        via = f"{r.via_node} {r.via}" if r.via_node else r.via
        cells = (r.kind, r.prefix, "\u2192 " + via, str(r.cost) + (" (down)" if r.dead else ""))
        colour = DOWN_COLOUR if r.dead else "black"
        rows.append("<tr>" + "".join(f'<td align="left"><font point-size="9" color="{colour}">'
                                     f"{escape(c)}</font></td>" for c in cells) + "</tr>")
    return rows


def _node_label(node):
    if not node.routes:
        name = f"{node.name}\n(linux)" if node.linux else node.name
        return _q(name if node.running else f"{name}\n(stopped)")
    head = (f'<tr><td colspan="4"><b>{escape(node.name)}</b></td></tr>'
            '<tr><td colspan="4"><font point-size="8">routes in use</font></td></tr>')
    return ('<<table border="0" cellborder="0" cellspacing="0" cellpadding="1">' + head
            + "".join(_route_rows(node)) + "</table>>")


def _node_line(node):
    style = "filled" if node.running else "filled,dashed"
    fill = STOPPED_FILL if not node.running else ROUTER_FILL if node.router else HOST_FILL
    if node.linux and node.running:
        fill = LINUX_FILL
    shape = "ellipse" if node.router else "box"
    if not node.router:
        style += ",rounded"
    return f"  {_q(node.name)} " + _attrs(shape=shape, style=_q(style), fillcolor=_q(fill),
                                           label=_node_label(node))


def _link_label(link):
    return _q(link.subnet + (f"\n{link.conditions}" if link.conditions else ""))


def _line_style(*ends):
    if any(e.down for e in ends):
        return {"style": "dashed", "color": _q(DOWN_COLOUR), "fontcolor": _q(DOWN_COLOUR)}
    return {"color": _q(LINE_COLOUR)}


BIG_NETWORK = 150  # nodes; beyond this the picture is drawn by big_text


def big_text(picture):
    """A network of hundreds or thousands of nodes: sfdp's multilevel force layout (neato takes
    minutes there), nodes with their names only, links without labels, a shared link as a
    small dot; down interfaces and stopped nodes keep their colours."""
    lines = ["graph network {",
             f"  graph [layout=sfdp, overlap=prism, overlap_scaling=-4, splines=false, "
             f"outputorder=edgesfirst, pad=0.3, fontname={_q(FONT)}]",
             f"  node [fontname={_q(FONT)}, fontsize=8, margin=\"0.04,0.02\", height=0.2, "
             f"width=0.3]",
             "  edge [penwidth=0.6]"]
    for node in picture.nodes:
        style = "filled" if node.running else "filled,dashed"
        fill = STOPPED_FILL if not node.running else ROUTER_FILL if node.router else HOST_FILL
        lines.append(f"  {_q(node.name)} " + _attrs(
            shape="ellipse" if node.router else "box", style=_q(style), fillcolor=_q(fill),
            label=_q(node.name)))
    for link in picture.links:
        if len(link.ends) == 2:
            a, b = link.ends
            lines.append(f"  {_q(a.node)} -- {_q(b.node)} " + _attrs(**_line_style(a, b)))
            continue
        hub = _q(f"link {link.subnet}")
        lines.append(f"  {hub} " + _attrs(shape="point", width=0.06, color=_q(LINE_COLOUR)))
        lines += [f"  {_q(end.node)} -- {hub} " + _attrs(**_line_style(end))
                  for end in link.ends]
    if picture.live and picture.down_ends:
        lines.append("  graph " + _attrs(
            label=_q("dashed red: interface down (or its node stopped)"), fontsize=10))
    lines.append("}")
    return "\n".join(lines) + "\n"


def text(picture, seed=1):
    if len(picture.nodes) > BIG_NETWORK:
        return big_text(picture)
    lines = ["graph network {",
             # neato from a fixed seed: the same graph is laid out the same way every time.
             f"  graph [layout=neato, start={seed}, overlap=false, overlap_shrink=false, "
             f"splines=true, sep=\"+6\", pad=0.3, fontname={_q(FONT)}]",
             f"  node [fontname={_q(FONT)}, fontsize=12, margin=\"0.12,0.06\"]",
             f"  edge [fontname={_q(FONT)}, fontsize=9, labelfontsize=9, len=1.9, "
             f"labeldistance=2.2, labelangle=-30, penwidth=1.4]"]
    lines += [_node_line(n) for n in picture.nodes]
    for link in picture.links:
        if len(link.ends) == 2:
            a, b = link.ends
            lines.append(f"  {_q(a.node)} -- {_q(b.node)} " + _attrs(
                label=_link_label(link), taillabel=_end_label(a), headlabel=_end_label(b),
                **_line_style(a, b)))
            continue
        hub = _q(f"link {link.subnet}")
        lines.append(f"  {hub} " + _attrs(shape="box", style='"rounded,filled"',
                                           fillcolor=_q(HUB_FILL), fontsize=9, height=0.25,
                                           label=_link_label(link)))
        for end in link.ends:
            lines.append(f"  {_q(end.node)} -- {hub} " + _attrs(
                taillabel=_end_label(end), len=1.3, **_line_style(end)))
    if picture.live and picture.down_ends:
        lines.append("  graph " + _attrs(
            label=_q("dashed red: interface down (or its node stopped)"), fontsize=10))
    lines.append("}")
    return "\n".join(lines) + "\n"
