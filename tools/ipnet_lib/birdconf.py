"""The BIRD 2 configuration of a Linux router that speaks RIP: `ipnet gen --routing rip` writes
NODE.bird.conf beside NODE.linux, and `ipnet up` runs `bird` inside the node with it. BIRD
speaks RIP v2 on every interface with the ipnode routers beside it, offers the node's own links
and what it learned, and writes the learned routes into the node's kernel table."""

from . import lnxread

SUFFIX = ".bird.conf"
DEFAULT_TIMERS = (30, 180, 120)  # the node's own RIP defaults


def render(conf, mark, ospf_ifaces=None):
    """The configuration text of a Linux router's NodeConf; `mark` is gen's first-line mark.
    With `ospf_ifaces` (names), it speaks OSPF there and RIP on its other interfaces towards
    RIP speakers, each protocol offering what the other learned."""
    update, timeout, garbage = conf.rip_timers or DEFAULT_TIMERS
    names = ", ".join(f'"{i.name}"' for i in conf.ifaces)
    # RIP only where RIP speakers are: a host beside it hears none.
    speaking = sorted({n.ifname for n in conf.rip_neighbours} - set(ospf_ifaces or ()))
    rip_names = ", ".join(f'"{name}"' for name in speaking) or names
    rip = f"""protocol rip {{
  ipv4 {{ import all; export where net ~ [ 10.0.0.0/8+ ]; }};
  interface {rip_names} {{
    update time {update};
    timeout time {timeout};
    garbage time {garbage};
  }};
}}
""" if speaking or ospf_ifaces is None else ""
    ospf = f"""# OSPF among the Linux routers; what RIP learned and the node's links go in as external
# routes.
protocol ospf v2 {{
  ipv4 {{ import all; export where source ~ [ RTS_RIP, RTS_DEVICE ] && net ~ [ 10.0.0.0/8+ ]; }};
  area 0 {{
    interface {", ".join(f'"{name}"' for name in ospf_ifaces)} {{ hello 1; dead count 4; }};
  }};
}}
""" if ospf_ifaces else ""
    return f"""\
# {conf.name} (BIRD of a linux router), {mark}: change the topology and generate again
router id {conf.ifaces[0].addr};
log "{conf.name}.bird.log" all;
protocol device {{ scan time 1; }}
# The node's links are its own routes to offer.
protocol direct {{ ipv4; interface {names}; }}
# What the routing protocols learn goes into the kernel's table, which forwards by it.
protocol kernel {{
  ipv4 {{ import none; export where source != RTS_DEVICE; }};
}}
{rip}{ospf}"""


def command(conf):
    """The line that runs the node's BIRD in the network's folder, in the foreground of its
    own background job."""
    return f"bird -f -c {conf.name}{SUFFIX} -s {conf.name}.bird.ctl"


def write_beside(path, mark, ospf_ifaces=None):
    """Writes NODE.bird.conf beside a generated NODE.linux of a RIP router; returns its path,
    or None when the node needs none."""
    conf, problems = lnxread.read(path)
    if problems or not (conf.linux_router and conf.speaks_rip):
        return None
    target = path.with_name(conf.name + SUFFIX)
    target.write_text(render(conf, mark, ospf_ifaces))
    return target
