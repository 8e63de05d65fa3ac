// The live page of `ipnet up --web`: draws the layout once, then applies the changes that
// arrive every second on /events. Every action goes back as a console line: buttons and forms
// to POST /act, a node's panel and terminals over the WebSocket /shell/NODE. The page's
// cookie (set when the console's address was opened) carries its token on every request.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const svg = document.getElementById("net");
const state = {};            // key -> value, as the server sent it
const nodes = {};            // name -> {xy, kind, el, ends: [{link, end}]}
const links = [];            // layout links, with their ends' elements
const halves = {};           // "node/iface" -> {half, rate, addr, link}
let view = null;             // the viewBox: {x, y, w, h}
let chosen = null;           // {kind: "node"|"link", name|link} shown in the panel
const sockets = {};          // node name -> "SID LOCAL REMOTE" -> [[sent, received]/s, ...]
const PLOT_POINTS = 60;      // a minute of a connection's rates
let layoutKey = "";          // names the network, for positions kept in this browser
const STATES = {running: "running", stopped: "stopped", silent: "silent"};

function el(name, attrs, parent) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

function html(name, attrs, parent, text) {
  const e = document.createElement(name);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  if (parent) parent.appendChild(e);
  return e;
}

// Runs a console line; the error the server gave, or "" when it ran.
async function act(line) {
  try {
    const reply = await fetch("/act", {method: "POST", body: line});
    return reply.ok ? "" : (await reply.text()).trim() || `refused (${reply.status})`;
  } catch (e) {
    return "the network is gone";
  }
}

function nodeState(name) { return state[`n:${name}`] || "running"; }

// --- drawing --------------------------------------------------------------------------------
function nodeSize(name, kind) {
  return {w: Math.max(40, name.length * 8 + 16), h: kind === "router" ? 30 : 26};
}

function draw(layout) {
  const linkLayer = el("g", {id: "links"}, svg), nodeLayer = el("g", {id: "nodes"}, svg);
  const labelLayer = el("g", {id: "labels"}, svg);
  layoutKey = "ipnet-positions:" + layout.nodes.map(n => n.name).join(",").slice(0, 2000);
  const kept = JSON.parse(localStorage.getItem(layoutKey) || "{}");
  const k = spreading(layout);
  for (const n of layout.nodes) {
    nodes[n.name] = {xy: kept[n.name] || [n.xy[0] * k, n.xy[1] * k], kind: n.kind, ends: []};
  }
  for (const link of layout.links) if (link.hub) link.hub = [link.hub[0] * k, link.hub[1] * k];
  for (const link of layout.links) {
    const g = el("g", {class: "link", "data-id": link.id}, linkLayer);
    link.g = g;
    link.halves = {};
    link.ends.forEach(end => {
      const half = el("line", {class: "half", "stroke-width": 2,
                               id: `half-${end.node}/${end.iface}`}, g);
      el("title", {}, half).textContent = `${end.node} ${end.iface} ${end.addr} → ${link.id}`;
      const rate = el("text", {class: "rate"}, labelLayer);
      const addr = el("text", {class: "addr"}, labelLayer);
      addr.textContent = `${end.iface} ${end.addr.split("/")[0]}`;
      link.halves[`${end.node}/${end.iface}`] = halves[`${end.node}/${end.iface}`] =
        {half, rate, addr, link, end};
      nodes[end.node].ends.push({link, end});
    });
    if (link.hub) {
      link.hubEl = el("rect", {class: "hub", width: 12, height: 12}, g);
      link.hubEl.addEventListener("click", () => choose({kind: "link", link}));
    }
    link.hit = el("line", {class: "link-hit"}, g);
    link.hit.addEventListener("click", () => choose({kind: "link", link}));
    link.subnet = el("text", {class: "subnet"}, labelLayer);
    link.subnet.textContent = link.id;
    link.cond = el("text", {class: "cond"}, labelLayer);
    link.cond.textContent = link.conditions || "";
    link.cond.addEventListener("click", () => choose({kind: "link", link}));
    links.push(link);
  }
  for (const [name, n] of Object.entries(nodes)) {
    const g = el("g", {class: `node ${n.kind}`, id: `node-${name}`}, nodeLayer);
    const {w, h} = nodeSize(name, n.kind);
    if (n.kind === "router") n.shape = el("ellipse", {rx: w / 2, ry: h / 2}, g);
    else if (n.kind === "linux") n.shape = el("polygon", {}, g);
    else n.shape = el("rect", {width: w, height: h, rx: 6}, g);
    n.label = el("text", {}, g);
    n.label.textContent = name;
    n.dot = el("circle", {class: "dot", r: n.kind === "router" ? 10 : 7}, g);
    g.addEventListener("mousedown", e => startNodeDrag(e, name));
    g.addEventListener("click", () => { if (!dragged) choose({kind: "node", name}); });
    g.addEventListener("dblclick", () => openTerminal(name));
    n.el = g;
    placeNode(name);
  }
  for (const link of links) placeLink(link);
  placeLabels();
  fit();
}

// Graphviz packs a big network tighter than its boxes and labels: spread the positions until
// a node's nearest neighbour is, as a rule (the median), a box and a label away.
const ROOM = 90;
function spreading(layout) {
  const cell = ROOM, grid = new Map(), gaps = [];
  const at = xy => `${Math.floor(xy[0] / cell)},${Math.floor(xy[1] / cell)}`;
  for (const n of layout.nodes) (grid.get(at(n.xy)) || grid.set(at(n.xy), []).get(at(n.xy))).push(n.xy);
  for (const n of layout.nodes) {
    const [i, j] = at(n.xy).split(",").map(Number);
    let best = Infinity;
    for (let a = i - 1; a <= i + 1; a++) for (let b = j - 1; b <= j + 1; b++)
      for (const xy of grid.get(`${a},${b}`) || [])
        if (xy !== n.xy) best = Math.min(best, Math.hypot(xy[0] - n.xy[0], xy[1] - n.xy[1]));
    gaps.push(best);
  }
  gaps.sort((a, b) => a - b);
  const median = gaps[Math.floor(gaps.length / 2)];
  return gaps.length > 1 && median < ROOM ? ROOM / Math.max(median, 1) : 1;
}

function placeNode(name) {
  const n = nodes[name], [x, y] = n.xy, {w, h} = nodeSize(name, n.kind);
  if (n.kind === "router") { n.shape.setAttribute("cx", x); n.shape.setAttribute("cy", y); }
  else if (n.kind === "linux") {
    const a = w / 2, b = h / 2, c = 8;
    n.shape.setAttribute("points", [[x - a, y], [x - a + c, y - b], [x + a - c, y - b],
                                    [x + a, y], [x + a - c, y + b], [x - a + c, y + b]]
                                   .map(p => p.join(",")).join(" "));
  } else { n.shape.setAttribute("x", x - w / 2); n.shape.setAttribute("y", y - h / 2); }
  n.label.setAttribute("x", x); n.label.setAttribute("y", y);
  n.dot.setAttribute("cx", x); n.dot.setAttribute("cy", y);
}

function centreOf(link) {
  const pts = link.ends.map(e => nodes[e.node].xy);
  return link.hub || [(pts[0][0] + pts[1][0]) / 2, (pts[0][1] + pts[1][1]) / 2];
}

function placeLink(link) {
  const c = centreOf(link);
  for (const end of link.ends) {
    const [x, y] = nodes[end.node].xy, h = link.halves[`${end.node}/${end.iface}`].half;
    h.setAttribute("x1", x); h.setAttribute("y1", y);
    h.setAttribute("x2", c[0]); h.setAttribute("y2", c[1]);
  }
  if (link.hubEl) { link.hubEl.setAttribute("x", c[0] - 6); link.hubEl.setAttribute("y", c[1] - 6); }
  const [a, b] = link.ends.length === 2 ? link.ends.map(e => nodes[e.node].xy) : [c, c];
  link.hit.setAttribute("x1", a[0]); link.hit.setAttribute("y1", a[1]);
  link.hit.setAttribute("x2", b[0]); link.hit.setAttribute("y2", b[1]);
}

// Labels go where they cover no node and no label placed before them: each tries a few spots
// along its line, on either side, and takes the first free one (a grid of cells finds what
// is near). Sizes are estimates from the font: exact enough to keep text apart.
function placeLabels() {
  const cell = 40, grid = new Map();
  const key = (i, j) => `${i},${j}`;
  const cellsOf = b => {
    const out = [];
    for (let i = Math.floor(b.x0 / cell); i <= Math.floor(b.x1 / cell); i++)
      for (let j = Math.floor(b.y0 / cell); j <= Math.floor(b.y1 / cell); j++) out.push(key(i, j));
    return out;
  };
  const covered = b => {  // how much of b others cover
    let area = 0;
    for (const k of cellsOf(b)) for (const o of grid.get(k) || []) {
      const w = Math.min(o.x1, b.x1) - Math.max(o.x0, b.x0), h = Math.min(o.y1, b.y1) - Math.max(o.y0, b.y0);
      if (w > 0 && h > 0) area += w * h;
    }
    return area;
  };
  const take = b => { for (const k of cellsOf(b)) (grid.get(k) || grid.set(k, []).get(k)).push(b); };
  for (const [name, n] of Object.entries(nodes)) {
    const {w, h} = nodeSize(name, n.kind);
    take({x0: n.xy[0] - w / 2, x1: n.xy[0] + w / 2, y0: n.xy[1] - h / 2, y1: n.xy[1] + h / 2});
  }
  const put = (text, from, to, spots, size, chars) => {
    const dx = to[0] - from[0], dy = to[1] - from[1], len = Math.hypot(dx, dy) || 1;
    const nx = -dy / len, ny = dx / len, w = chars * size * 0.5 + 4, h = size + 2;
    // Clear of the line itself: a label's half width along the normal's slant, plus a gap.
    const clear = Math.abs(nx) * w / 2 + Math.abs(ny) * h / 2 + 2;
    let best = null;
    for (const off of [clear, clear + h, clear + 2 * h, clear + 3 * h, clear + 5 * h])
      for (const t of [...spots, 0.2, 0.8, 0.1, 0.9]) for (const side of [1, -1]) {
        const x = from[0] + dx * t + nx * off * side, y = from[1] + dy * t + ny * off * side;
        const b = {x0: x - w / 2, x1: x + w / 2, y0: y - h / 2, y1: y + h / 2};
        const cover = covered(b);
        if (!best || cover < best.cover) best = {b, cover};
        if (!cover) break;
      }
    // Crowded there: the nearest free spot around the label's own place.
    const [ax, ay] = [from[0] + dx * spots[0], from[1] + dy * spots[0]];
    for (let r = h; best.cover && r <= 12 * h; r += h) for (let i = 0; i < 12; i++) {
      const x = ax + r * 1.5 * Math.cos(i * Math.PI / 6), y = ay + r * Math.sin(i * Math.PI / 6);
      const b = {x0: x - w / 2, x1: x + w / 2, y0: y - h / 2, y1: y + h / 2};
      const cover = covered(b);
      if (cover < best.cover) best = {b, cover};
      if (!cover) break;
    }
    take(best.b);
    text.setAttribute("x", (best.b.x0 + best.b.x1) / 2);
    text.setAttribute("y", (best.b.y0 + best.b.y1) / 2);
  };
  for (const link of links) {
    const c = centreOf(link);
    const a = nodes[link.ends[0].node].xy, b = link.hub ? c : nodes[link.ends[1].node].xy;
    put(link.subnet, a, b, link.hub ? [1] : [0.5, 0.4, 0.6], 9, link.id.length);
    put(link.cond, a, b, link.hub ? [1] : [0.5, 0.4, 0.6, 0.3, 0.7], 9,
        Math.max(9, (link.conditions || "").length));
    for (const end of link.ends) {
      const h = link.halves[`${end.node}/${end.iface}`], from = nodes[end.node].xy;
      put(h.addr, from, c, [0.25, 0.35, 0.45], 8, h.addr.textContent.length);
      put(h.rate, from, c, [0.6, 0.75, 0.5], 9, 16);
    }
  }
}

function bytesText(bps) {
  if (bps >= 1e6) return `${(bps / 1e6).toFixed(1)} MB/s`;
  if (bps >= 1e3) return `${(bps / 1e3).toFixed(1)} kB/s`;
  return `${bps} B/s`;
}

// --- changes --------------------------------------------------------------------------------
function apply(changes) {
  let relabel = false;
  for (const [key, value] of Object.entries(changes)) {
    state[key] = value;
    const [kind, rest] = [key.slice(0, 1), key.slice(2)];
    if (kind === "n" && nodes[rest]) {
      nodes[rest].el.classList.remove("running", "stopped", "silent");
      nodes[rest].el.classList.add(value);
    } else if (kind === "i" && halves[rest]) {
      const {half, rate} = halves[rest];
      const [up, pps, bps] = value;
      half.classList.toggle("down", !up);
      half.classList.toggle("busy", up && pps > 0);
      half.setAttribute("stroke-width", up ? 2 + Math.min(10, Math.log2(1 + bps / 500)) : 2);
      half.dataset.pps = pps;
      half.dataset.bps = bps;
      rate.textContent = up ? (pps ? `${pps} p/s ${bytesText(bps)}` : "") : "down";
    } else if (kind === "s") {
      const seen = sockets[rest] || (sockets[rest] = {});
      for (const row of value) {
        const id = `${row[0]} ${row[1]} ${row[2]}`;
        seen[id] = [...(seen[id] || []), [row[6], row[7]]].slice(-PLOT_POINTS);
      }
    } else if (kind === "c") {
      const [src, dst] = rest.split(">");
      for (const {link} of (nodes[dst] || {ends: []}).ends) {
        const names = link.ends.map(e => e.node);
        if (src.split(",").every(s => names.includes(s))) {
          relabel = relabel || link.conditions !== value;
          link.conditions = value;
          link.cond.textContent = value;
          link.g.classList.toggle("impaired", !!value);
        }
      }
    }
  }
  if (relabel) placeLabels();  // a longer text needs a place of its own
  summarise();
  if (chosen) updatePanel();
}

function summarise() {
  const counts = {running: 0, stopped: 0, silent: 0};
  for (const name of Object.keys(nodes)) counts[nodeState(name)] += 1;
  document.getElementById("summary").textContent =
    `${Object.keys(nodes).length} nodes, ${links.length} links: ${counts.running} running, ` +
    `${counts.stopped} stopped, ${counts.silent} silent`;
}

// --- the panel: built once when chosen, then updated in place -------------------------------
const panel = {};            // the chosen thing's elements

function say(where, text) {
  where.textContent = text;
  where.hidden = !text;
}

function button(label, line, parent, where) {
  const b = html("button", {"data-line": line}, parent, label);
  b.addEventListener("click", async () => say(where, await act(b.dataset.line)));
  return b;
}

function choose(what) {
  document.querySelectorAll(".node.chosen").forEach(e => e.classList.remove("chosen"));
  if (panel.shell) panel.shell.close();
  chosen = what;
  const box = document.getElementById("panel-body");
  box.replaceChildren();
  Object.keys(panel).forEach(k => delete panel[k]);
  document.getElementById("panel").hidden = false;
  panel.title = document.getElementById("panel-title");
  if (what.kind === "node") buildNodePanel(what.name, box);
  else buildLinkPanel(what.link, box);
  updatePanel();
}

function buildNodePanel(name, box) {
  nodes[name].el.classList.add("chosen");
  panel.error = html("p", {class: "error", hidden: ""}, box);
  panel.live = html("div", {class: "actions"}, box);
  for (const command of ["li", "lr", "ls"]) {
    const b = html("button", {"data-line": `${name} ${command}`}, panel.live, command);
    b.addEventListener("click", () => panel.shell.type(command));
  }
  panel.ifaces = {};
  for (const {end} of nodes[name].ends) {
    panel.ifaces[end.iface] = button(`down ${end.iface}`, `${name} down ${end.iface}`,
                                     panel.live, panel.error);
  }
  button("kill", `kill ${name}`, panel.live, panel.error);
  html("button", {class: "terminal"}, panel.live, "terminal").addEventListener(
    "click", () => openTerminal(name));
  panel.dead = html("div", {class: "actions"}, box);
  button("restart", `restart ${name}`, panel.dead, panel.error);
  panel.sockets = html("table", {id: "sockets", hidden: ""}, box);
  const form = html("form", {id: "command"}, box);
  const input = html("input", {id: "command-line", autocomplete: "off",
                               placeholder: "a shell command, such as lr (↑ ↓: history)"}, form);
  html("button", {}, form, "send");
  panel.earlier = html("button", {class: "earlier"}, box, "earlier output");
  panel.output = html("pre", {id: "output"}, box);
  const history = new History(name);
  input.addEventListener("keydown", e => {
    if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      e.preventDefault();
      input.value = history.step(e.key === "ArrowUp" ? -1 : 1, input.value);
    }
  });
  form.addEventListener("submit", e => {
    e.preventDefault();
    const line = input.value.trim();
    if (line) { history.add(line); say(panel.error, ""); panel.shell.type(line); }
    input.value = "";
  });
  const out = panel.output;
  panel.shell = new Shell(name, {
    lines(items) {
      const atEnd = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
      for (const [kind, text] of items) {
        if (kind === "x") { say(panel.error, text); continue; }
        html("span", {class: kind === "e" ? "echo" : "out"}, out, text + "\n");
      }
      while (out.childNodes.length > 2000) out.removeChild(out.firstChild);
      if (atEnd || items.some(i => i[0] === "e")) out.scrollTop = out.scrollHeight;
    },
    opened() { for (const command of ["li", "lr", "ls"]) panel.shell.type(command); },
  });
  panel.earlier.addEventListener("click", async () => {
    const first = panel.first ?? panel.shell.start;
    const reply = await (await fetch(`/node/${name}?before=${first}`)).json();
    panel.first = reply.first;
    out.prepend(...reply.lines.map(l => html("span", {class: "out earlier"}, null, l + "\n")));
    panel.earlier.hidden = reply.first === 0;
  });
}

function buildLinkPanel(link, box) {
  const [a, b] = link.ends.map(e => e.node);
  panel.error = html("p", {class: "error", hidden: ""}, box);
  const form = html("form", {id: "conditions"}, box);
  html("label", {for: "conditions-input"}, form, "conditions of both directions:");
  const input = html("input", {id: "conditions-input", autocomplete: "off",
                               placeholder: "loss=5% delay=20ms rate=1mbit"}, form);
  html("button", {}, form, "set");
  html("p", {class: "hint"}, box, "What you write replaces the link's conditions: a word " +
       "left out is cleared (queue keeps its size).");
  input.value = link.conditions || "";
  panel.conditions = input;
  input.addEventListener("input", () => { input.dataset.edited = "1"; });
  form.addEventListener("submit", async e => {
    e.preventDefault();
    const words = input.value.trim().split(/\s+/).filter(Boolean);
    const named = new Set(words.map(w => w.split("=")[0]));
    const had = (link.conditions || "").split(/\s+/).map(w => w.split("=")[0]);
    const cleared = had.filter(k => CLEARED[k] && !named.has(k)).map(k => `${k}=${CLEARED[k]}`);
    const refused = await act(`link ${a} ${b} ${[...words, ...cleared].join(" ")}`);
    say(panel.error, refused);
    if (!refused) delete input.dataset.edited;
  });
  panel.rates = html("pre", {class: "rates"}, box);
  panel.ends = html("pre", {class: "ends"}, box);
  panel.ends.textContent = link.ends.map(e => `${e.node} ${e.iface} ${e.addr}`).join("\n");
  // A capture of the link's packets, to download as pcap (Wireshark, tcpgraph).
  const index = links.indexOf(link), capture = html("div", {class: "actions capture"}, box);
  panel.captureStart = html("button", {"data-capture": "start"}, capture, "start capture");
  panel.captureStop = html("button", {"data-capture": "stop", hidden: ""}, capture, "stop capture");
  panel.captureFile = html("a", {href: `/capture/${index}.pcap`, hidden: "",
                                 download: `link-${link.id.replace("/", "_")}.pcap`}, capture,
                           "download pcap");
  panel.captureState = html("span", {class: "hint"}, capture);
  const show = st => {
    panel.captureStart.hidden = st.running;
    panel.captureStop.hidden = !st.running;
    panel.captureFile.hidden = !st.running && !st.bytes;
    panel.captureState.textContent = st.running || st.bytes
      ? `${st.running ? "capturing: " : ""}${st.bytes} bytes captured ${st.note}` : "";
  };
  panel.captureShow = async () => {
    try { show(await (await fetch(`/capture/${index}`)).json()); } catch (e) { /* gone */ }
  };
  for (const b of [panel.captureStart, panel.captureStop]) {
    b.addEventListener("click", async () => {
      const reply = await fetch(`/capture/${index}/${b.dataset.capture}`, {method: "POST"});
      if (reply.ok) { say(panel.error, ""); show(await reply.json()); }
      else say(panel.error, (await reply.text()).trim());
    });
  }
  panel.captureShow();
}

const CLEARED = {rate: "0", delay: "0ms", jitter: "0ms", loss: "0%", dup: "0%", reorder: "0%"};

function updatePanel() {
  if (chosen.kind === "node") {
    const name = chosen.name, now = nodeState(name), running = now !== "stopped";
    panel.title.textContent = `${name}: ${STATES[now]}`;
    panel.live.hidden = !running;
    panel.dead.hidden = running;
    document.getElementById("command").hidden = !running;
    updateSockets(name);
    for (const [iface, b] of Object.entries(panel.ifaces)) {
      const up = (state[`i:${name}/${iface}`] || [true])[0];
      const label = `${up ? "down" : "up"} ${iface}`;
      if (b.textContent !== label) {
        b.textContent = label;
        b.dataset.line = `${name} ${label}`;
      }
    }
  } else {
    const link = chosen.link;
    panel.title.textContent = `link ${link.id} ${link.ends.map(e => e.node).join("–")}`;
    const input = panel.conditions;
    if (document.activeElement !== input && !input.dataset.edited &&
        input.value !== (link.conditions || "")) input.value = link.conditions || "";
    const text = link.ends.map(e => {
      const [up, pps, bps] = state[`i:${e.node}/${e.iface}`] || [true, 0, 0];
      return `${e.node} ${e.iface} sends ${up ? `${pps} packets/s ${bytesText(bps)}` : "nothing: down"}`;
    }).join("\n");
    if (panel.rates.textContent !== text) panel.rates.textContent = text;
    panel.captureShow();
  }
}

// The node's connections as rows: both ends, state, bytes each way with their rates, the
// congestion window and smoothed RTT, and a plot of the last minute (sent blue, received
// green). Rows are kept by connection and changed in place.
function updateSockets(name) {
  const rows = state[`s:${name}`] || [], table = panel.sockets;
  table.hidden = !rows.length;
  if (!table.tHead) {
    const head = table.createTHead().insertRow();
    for (const t of ["SID", "remote", "state", "sent", "received", "cwnd", "RTT", "resent",
                     "last minute"])
      html("th", {}, head, t);
    table.createTBody();
  }
  const body = table.tBodies[0], keep = new Set();
  for (const r of rows) {
    const id = `${r[0]} ${r[1]} ${r[2]}`;
    keep.add(id);
    let tr = [...body.rows].find(t => t.dataset.id === id);
    if (!tr) {
      tr = body.insertRow();
      tr.dataset.id = id;
      for (let i = 0; i < 8; i++) tr.insertCell();
      tr.title = `${r[1]} → ${r[2]}`;
      const plot = el("svg", {width: 60, height: 20, class: "plot"}, tr.insertCell());
      el("polyline", {class: "sent"}, plot);
      el("polyline", {class: "received"}, plot);
    }
    const both = (total, rate) => `${total} B` + (rate ? ` ${bytesText(rate)}` : "");
    const cells = [r[0], r[2], r[3], both(r[4], r[6]), both(r[5], r[7]), r[8], `${r[9]} ms`,
                   r[10]];
    cells.forEach((text, i) => { if (tr.cells[i].textContent !== String(text)) tr.cells[i].textContent = text; });
    const points = (sockets[name] || {})[id] || [];
    const top = Math.max(1, ...points.flat());
    const [sent, got] = tr.querySelectorAll("polyline");
    const line = k => points.map((p, i) => `${i * 60 / PLOT_POINTS},${19 - p[k] / top * 18}`).join(" ");
    sent.setAttribute("points", line(0));
    got.setAttribute("points", line(1));
  }
  for (const tr of [...body.rows]) if (!keep.has(tr.dataset.id)) tr.remove();
}

document.getElementById("panel-close").addEventListener("click", () => {
  if (panel.shell) panel.shell.close();
  document.getElementById("panel").hidden = true;
  document.querySelectorAll(".node.chosen").forEach(e => e.classList.remove("chosen"));
  chosen = null;
});

// --- a node's shell over /shell/NODE ---------------------------------------------------------
class Shell {
  constructor(name, handlers) {
    this.name = name;
    this.handlers = handlers;
    this.queue = [];
    this.start = 0;
    this.ws = new WebSocket(`ws://${location.host}/shell/${encodeURIComponent(name)}`);
    this.ws.onmessage = e => {
      const m = JSON.parse(e.data);
      if ("start" in m) {
        this.start = m.start;
        for (const line of this.queue) this.ws.send(JSON.stringify({line}));
        this.queue = [];
        if (handlers.opened) handlers.opened();
      }
      if (m.restarted) handlers.lines([["e", `— ${name} started again —`]]);
      if (m.out) handlers.lines(m.out);
    };
    this.ws.onclose = () => { if (!this.closed) handlers.lines([["x", "the shell is gone"]]); };
  }

  type(line) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify({line}));
    else this.queue.push(line);
  }

  close() { this.closed = true; this.ws.close(); }
}

class History {
  constructor(name) {
    this.key = `ipnet-history:${name}`;
    this.lines = JSON.parse(localStorage.getItem(this.key) || "[]");
    this.at = this.lines.length;
  }
  add(line) {
    if (this.lines[this.lines.length - 1] !== line) this.lines.push(line);
    this.lines = this.lines.slice(-200);
    localStorage.setItem(this.key, JSON.stringify(this.lines));
    this.at = this.lines.length;
  }
  step(by, current) {
    if (this.at === this.lines.length) this.draft = current;
    this.at = Math.max(0, Math.min(this.lines.length, this.at + by));
    return this.at === this.lines.length ? (this.draft || "") : this.lines[this.at];
  }
}

// --- zoom, pan, drag and search ---------------------------------------------------------------
function setView(v) {
  view = v;
  svg.setAttribute("viewBox", `${v.x} ${v.y} ${v.w} ${v.h}`);
  // Detail by zoom: points per screen pixel decide what can be read.
  const scale = v.w / (svg.clientWidth || 1000);
  svg.classList.toggle("far", scale > 1.5);
  svg.classList.toggle("near", scale <= 0.8);
}

function fit() {
  const xs = Object.values(nodes).map(n => n.xy[0]), ys = Object.values(nodes).map(n => n.xy[1]);
  const pad = 60;
  const w = Math.max(...xs) - Math.min(...xs) + 2 * pad, h = Math.max(...ys) - Math.min(...ys) + 2 * pad;
  const box = svg.getBoundingClientRect(), aspect = (box.width || 1000) / (box.height || 700);
  const W = Math.max(w, h * aspect), H = W / aspect;
  setView({x: (Math.min(...xs) + Math.max(...xs)) / 2 - W / 2,
           y: (Math.min(...ys) + Math.max(...ys)) / 2 - H / 2, w: W, h: H});
}

function toSvg(e) {
  const box = svg.getBoundingClientRect();
  return [view.x + (e.clientX - box.left) / box.width * view.w,
          view.y + (e.clientY - box.top) / box.height * view.h];
}

svg.addEventListener("wheel", e => {
  e.preventDefault();
  const k = e.deltaY > 0 ? 1.2 : 1 / 1.2, [px, py] = toSvg(e);
  setView({x: px - (px - view.x) * k, y: py - (py - view.y) * k, w: view.w * k, h: view.h * k});
}, {passive: false});

let drag = null, dragged = false;
function startNodeDrag(e, name) {
  e.stopPropagation();
  drag = {node: name, from: toSvg(e), xy: nodes[name].xy};
  dragged = false;
}
svg.addEventListener("mousedown", e => { drag = {x: e.clientX, y: e.clientY, v: view}; });
window.addEventListener("mouseup", () => {
  if (drag && drag.node && dragged) {
    const kept = JSON.parse(localStorage.getItem(layoutKey) || "{}");
    kept[drag.node] = nodes[drag.node].xy;
    localStorage.setItem(layoutKey, JSON.stringify(kept));
    placeLabels();
  }
  drag = null;
  setTimeout(() => { dragged = false; });
});
window.addEventListener("mousemove", e => {
  if (!drag) return;
  if (drag.node) {
    const [x, y] = toSvg(e), n = nodes[drag.node];
    if (Math.hypot(x - drag.from[0], y - drag.from[1]) > 3) dragged = true;
    if (!dragged) return;
    n.xy = [drag.xy[0] + x - drag.from[0], drag.xy[1] + y - drag.from[1]];
    placeNode(drag.node);
    for (const {link} of n.ends) placeLink(link);
    return;
  }
  const box = svg.getBoundingClientRect();
  setView({...drag.v, x: drag.v.x - (e.clientX - drag.x) / box.width * drag.v.w,
           y: drag.v.y - (e.clientY - drag.y) / box.height * drag.v.h});
});

document.getElementById("fit").addEventListener("click", fit);
document.getElementById("search").addEventListener("input", e => {
  const text = e.target.value.trim();
  document.querySelectorAll(".found, .neighbour").forEach(n => n.classList.remove("found", "neighbour"));
  if (!text) return;
  const name = nodes[text] ? text : Object.keys(nodes).find(n => n.startsWith(text));
  if (!name) return;
  nodes[name].el.classList.add("found");
  for (const {link} of nodes[name].ends) {
    link.g.classList.add("found");
    for (const end of link.ends) if (end.node !== name) nodes[end.node].el.classList.add("neighbour");
  }
  // Names and rates readable, the neighbours in sight.
  const [x, y] = nodes[name].xy, w = Math.min(view.w, 1.2 * (svg.clientWidth || 1000));
  const h = view.h * w / view.w;
  setView({x: x - w / 2, y: y - h / 2, w, h});
});

// --- start ----------------------------------------------------------------------------------
fetch("/layout").then(r => r.json()).then(layout => {
  draw(layout);
  const events = new EventSource("/events");
  events.onmessage = e => apply(JSON.parse(e.data));
  events.onerror = () => { document.getElementById("summary").textContent = "network gone"; };
});
