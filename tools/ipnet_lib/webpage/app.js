// The live page of `ipnet up --web`: draws the layout once, then applies the changes that
// arrive every second on /events. Every action goes back as a console line to POST /act.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const svg = document.getElementById("net");
const state = {};            // key -> value, as the server sent it
const nodes = {};            // name -> {xy, el}
const links = [];            // layout links, with their ends' elements
let view = null;             // the viewBox: {x, y, w, h}
let chosen = null;           // {kind: "node"|"link", name|link} shown in the panel
let outputFrom = 0;

function el(name, attrs, parent) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

function act(line) {
  return fetch("/act", {method: "POST", body: line});
}

// --- drawing --------------------------------------------------------------------------------
function draw(layout) {
  const linkLayer = el("g", {id: "links"}, svg), nodeLayer = el("g", {id: "nodes"}, svg);
  for (const n of layout.nodes) nodes[n.name] = {xy: n.xy, router: n.router};
  const labels = layout.nodes.length <= 300;  // rate texts only where they can be read
  for (const link of layout.links) {
    const pts = link.ends.map(e => nodes[e.node].xy);
    const centre = link.hub || [(pts[0][0] + pts[1][0]) / 2, (pts[0][1] + pts[1][1]) / 2];
    const g = el("g", {class: "link", "data-id": link.id}, linkLayer);
    link.halves = {};
    link.ends.forEach((end, i) => {
      const [x, y] = pts[i];
      const half = el("line", {class: "half", x1: x, y1: y, x2: centre[0], y2: centre[1],
                               "stroke-width": 2, id: `half-${end.node}/${end.iface}`}, g);
      const title = el("title", {}, half);
      title.textContent = `${end.node} ${end.iface} ${end.addr} → ${link.id}`;
      const rate = labels ? el("text", {class: "rate", x: (x + centre[0]) / 2,
                                        y: (y + centre[1]) / 2 - 4}, g) : null;
      link.halves[`${end.node}/${end.iface}`] = {half, rate};
    });
    if (link.hub) el("rect", {class: "hub", x: centre[0] - 6, y: centre[1] - 6, width: 12,
                              height: 12}, g);
    if (link.ends.length === 2) {
      const [a, b] = pts;
      const hit = el("line", {class: "link-hit", x1: a[0], y1: a[1], x2: b[0], y2: b[1]}, g);
      hit.addEventListener("click", () => choose({kind: "link", link}));
    }
    link.cond = el("text", {class: "cond", x: centre[0], y: centre[1] + 12}, g);
    link.cond.textContent = link.conditions || "";
    link.cond.addEventListener("click", () => choose({kind: "link", link}));
    links.push(link);
  }
  for (const [name, n] of Object.entries(nodes)) {
    const g = el("g", {class: `node ${n.router ? "router" : "host"}`, id: `node-${name}`},
                 nodeLayer);
    const w = Math.max(40, name.length * 8 + 16);
    if (n.router) el("ellipse", {cx: n.xy[0], cy: n.xy[1], rx: w / 2, ry: 15}, g);
    else el("rect", {x: n.xy[0] - w / 2, y: n.xy[1] - 13, width: w, height: 26, rx: 6}, g);
    el("text", {x: n.xy[0], y: n.xy[1]}, g).textContent = name;
    g.addEventListener("click", () => choose({kind: "node", name}));
    n.el = g;
  }
  fit();
}

function bytesText(bps) {
  if (bps >= 1e6) return `${(bps / 1e6).toFixed(1)} MB/s`;
  if (bps >= 1e3) return `${(bps / 1e3).toFixed(1)} kB/s`;
  return `${bps} B/s`;
}

// --- changes --------------------------------------------------------------------------------
function apply(changes) {
  for (const [key, value] of Object.entries(changes)) {
    state[key] = value;
    const [kind, rest] = [key.slice(0, 1), key.slice(2)];
    if (kind === "n" && nodes[rest]) {
      nodes[rest].el.classList.remove("running", "stopped", "silent");
      nodes[rest].el.classList.add(value);
    } else if (kind === "i") {
      const half = document.getElementById(`half-${rest}`);
      if (!half) continue;
      const [up, pps, bps] = value;
      half.classList.toggle("down", !up);
      half.classList.toggle("busy", up && pps > 0);
      half.setAttribute("stroke-width", up ? 2 + Math.min(10, Math.log2(1 + bps / 500)) : 2);
      half.dataset.pps = pps;
      half.dataset.bps = bps;
      const link = links.find(l => l.halves[rest]);
      const rate = link && link.halves[rest].rate;
      if (rate) rate.textContent = up ? (pps ? `${pps} p/s ${bytesText(bps)}` : "") : "down";
    } else if (kind === "c") {
      const [src, dst] = rest.split(">");
      for (const link of links) {
        const names = link.ends.map(e => e.node);
        if (names.includes(dst) && src.split(",").every(s => names.includes(s))) {
          link.conditions = value;
          link.cond.textContent = value;
        }
      }
    }
  }
  summarise();
  if (chosen) showPanel();
}

function summarise() {
  const counts = {running: 0, stopped: 0, silent: 0};
  for (const name of Object.keys(nodes)) counts[state[`n:${name}`] || "running"] += 1;
  document.getElementById("summary").textContent =
    `${Object.keys(nodes).length} nodes, ${links.length} links: ${counts.running} running, ` +
    `${counts.stopped} stopped, ${counts.silent} not answering`;
}

// --- the panel ------------------------------------------------------------------------------
function button(label, line, parent) {
  const b = document.createElement("button");
  b.textContent = label;
  b.dataset.line = line;
  b.addEventListener("click", () => act(line));
  parent.appendChild(b);
}

function choose(what) {
  document.querySelectorAll(".node.chosen").forEach(e => e.classList.remove("chosen"));
  chosen = what;
  outputFrom = 0;
  document.getElementById("output").textContent = "";
  document.getElementById("panel").hidden = false;
  if (what.kind === "node") {
    nodes[what.name].el.classList.add("chosen");
    for (const command of ["li", "lr", "ls"]) act(`${what.name} ${command}`);
  }
  showPanel();
}

function showPanel() {
  const title = document.getElementById("panel-title");
  const actions = document.getElementById("panel-actions");
  actions.replaceChildren();
  document.getElementById("command").hidden = chosen.kind !== "node";
  if (chosen.kind === "node") {
    const name = chosen.name, running = (state[`n:${name}`] || "running") !== "stopped";
    title.textContent = `${name}: ${state[`n:${name}`] || "running"}`;
    for (const command of ["li", "lr", "ls"]) button(command, `${name} ${command}`, actions);
    for (const link of links) for (const end of link.ends) {
      if (end.node !== name) continue;
      const up = (state[`i:${name}/${end.iface}`] || [true])[0];
      button(`${up ? "down" : "up"} ${end.iface}`, `${name} ${up ? "down" : "up"} ${end.iface}`,
             actions);
    }
    button(running ? "kill" : "restart", `${running ? "kill" : "restart"} ${name}`, actions);
  } else {
    const link = chosen.link, [a, b] = link.ends.map(e => e.node);
    title.textContent = `link ${link.id} ${link.ends.map(e => e.node).join("–")}`;
    const form = document.createElement("form");
    form.id = "conditions";
    const input = document.createElement("input");
    input.placeholder = "loss=5% delay=20ms rate=1mbit";
    input.value = link.conditions || "";
    form.append(`conditions: `, input, Object.assign(document.createElement("button"),
                                                      {textContent: "set"}));
    form.addEventListener("submit", e => { e.preventDefault(); act(`link ${a} ${b} ${input.value}`); });
    actions.appendChild(form);
    const rates = document.createElement("pre");
    rates.textContent = link.ends.map(e => {
      const [up, pps, bps] = state[`i:${e.node}/${e.iface}`] || [true, 0, 0];
      return `${e.node} ${e.iface} → ${up ? `${pps} packets/s ${bytesText(bps)}` : "down"}`;
    }).join("\n");
    actions.appendChild(rates);
  }
}

async function refreshOutput() {
  if (chosen && chosen.kind === "node") {
    try {
      const reply = await (await fetch(`/node/${chosen.name}?from=${outputFrom}`)).json();
      if (reply.lines.length) {
        const out = document.getElementById("output");
        out.textContent = (out.textContent + reply.lines.join("\n") + "\n").split("\n")
          .slice(-400).join("\n");
        out.scrollTop = out.scrollHeight;
      }
      outputFrom = reply.next;
    } catch (e) { /* the next round tries again */ }
  }
  setTimeout(refreshOutput, 700);
}

document.getElementById("command").addEventListener("submit", e => {
  e.preventDefault();
  const input = document.getElementById("command-line");
  if (chosen && chosen.kind === "node" && input.value.trim()) act(`${chosen.name} ${input.value.trim()}`);
  input.value = "";
});

// --- zoom, pan and search ---------------------------------------------------------------------
function setView(v) {
  view = v;
  svg.setAttribute("viewBox", `${v.x} ${v.y} ${v.w} ${v.h}`);
}

function fit() {
  const xs = Object.values(nodes).map(n => n.xy[0]), ys = Object.values(nodes).map(n => n.xy[1]);
  const pad = 60;
  setView({x: Math.min(...xs) - pad, y: Math.min(...ys) - pad,
           w: Math.max(...xs) - Math.min(...xs) + 2 * pad,
           h: Math.max(...ys) - Math.min(...ys) + 2 * pad});
}

svg.addEventListener("wheel", e => {
  e.preventDefault();
  const box = svg.getBoundingClientRect(), k = e.deltaY > 0 ? 1.2 : 1 / 1.2;
  const px = view.x + (e.clientX - box.left) / box.width * view.w;
  const py = view.y + (e.clientY - box.top) / box.height * view.h;
  setView({x: px - (px - view.x) * k, y: py - (py - view.y) * k, w: view.w * k, h: view.h * k});
}, {passive: false});

let drag = null;
svg.addEventListener("mousedown", e => { drag = {x: e.clientX, y: e.clientY, v: view}; });
window.addEventListener("mouseup", () => { drag = null; });
window.addEventListener("mousemove", e => {
  if (!drag) return;
  const box = svg.getBoundingClientRect();
  setView({...drag.v, x: drag.v.x - (e.clientX - drag.x) / box.width * drag.v.w,
           y: drag.v.y - (e.clientY - drag.y) / box.height * drag.v.h});
});

document.getElementById("fit").addEventListener("click", fit);
document.getElementById("search").addEventListener("input", e => {
  const text = e.target.value.trim();
  document.querySelectorAll(".node.found").forEach(n => n.classList.remove("found"));
  if (!text) return;
  const name = nodes[text] ? text : Object.keys(nodes).find(n => n.startsWith(text));
  if (!name) return;
  nodes[name].el.classList.add("found");
  const [x, y] = nodes[name].xy, w = Math.min(view.w, 600), h = view.h * w / view.w;
  setView({x: x - w / 2, y: y - h / 2, w, h});
});

// --- start ----------------------------------------------------------------------------------
fetch("/layout").then(r => r.json()).then(layout => {
  draw(layout);
  const events = new EventSource("/events");
  events.onmessage = e => apply(JSON.parse(e.data));
  events.onerror = () => { document.getElementById("summary").textContent = "network gone"; };
  refreshOutput();
});
