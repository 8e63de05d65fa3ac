// Terminals on nodes: each a window with xterm.js on the node's shell (the WebSocket
// /shell/NODE the panel uses too), several at once. The node's shell reads whole lines from
// the console, so the line is edited here, readline's way: ← → Home End, Backspace Delete,
// Ctrl-A E B F U K W, ↑ ↓ through a history kept per node, Tab completes a command or an
// interface name; Enter types it into the shell, where the console's lines go too.
"use strict";

const COMMANDS = ["li", "lr", "ln", "up", "down", "send", "ls", "a", "c", "s", "r", "sf", "rf",
                  "sd", "cl", "help"];
const terminals = {};        // node name -> its window, while open
let windowsOpened = 0;

class LineEditor {
  constructor(term, prompt, history, complete) {
    this.term = term;
    this.prompt = prompt;
    this.history = history;
    this.complete = complete;
    this.line = "";
    this.at = 0;
  }

  redraw() {
    const back = this.line.length - this.at;
    this.term.write(`\r\x1b[2K${this.prompt}${this.line}` + (back ? `\x1b[${back}D` : ""));
  }

  // Lines the node printed go above the line being edited, which is drawn again below them.
  print(text, style) {
    const shown = style ? `\x1b[${style}m${text}\x1b[0m` : text;
    this.term.write(`\r\x1b[2K${shown.replace(/\n/g, "\r\n")}\r\n`);
    this.redraw();
  }

  set(line) { this.line = line; this.at = line.length; this.redraw(); }

  key(data, onLine) {
    const l = this.line, at = this.at;
    switch (data) {
      case "\r":  // the shell's echo (`NODE> LINE`) shows it, in order with its answer
        if (l.trim()) this.history.add(l.trim());
        this.line = ""; this.at = 0; onLine(l); this.redraw(); return;
      case "\x7f": case "\b":
        if (at > 0) { this.line = l.slice(0, at - 1) + l.slice(at); this.at--; } break;
      case "\x1b[3~": this.line = l.slice(0, at) + l.slice(at + 1); break;
      case "\x1b[D": case "\x02": this.at = Math.max(0, at - 1); break;
      case "\x1b[C": case "\x06": this.at = Math.min(l.length, at + 1); break;
      case "\x1b[H": case "\x1bOH": case "\x01": this.at = 0; break;
      case "\x1b[F": case "\x1bOF": case "\x05": this.at = l.length; break;
      case "\x15": this.line = l.slice(at); this.at = 0; break;
      case "\x0b": this.line = l.slice(0, at); break;
      case "\x17": {
        const start = l.slice(0, at).replace(/\S+\s*$/, "").length;
        this.line = l.slice(0, start) + l.slice(at); this.at = start; break;
      }
      case "\x1b[A": this.set(this.history.step(-1, l)); return;
      case "\x1b[B": this.set(this.history.step(1, l)); return;
      case "\t": {
        const word = l.slice(0, at).split(" ").pop(), first = !l.slice(0, at).includes(" ");
        const found = this.complete(first).filter(c => c.startsWith(word));
        if (found.length === 1) {
          const add = found[0].slice(word.length) + " ";
          this.line = l.slice(0, at) + add + l.slice(at); this.at += add.length;
        } else if (found.length > 1) this.print(found.join("  "));
        break;
      }
      case "\x03": this.term.write("^C\r\n"); this.line = ""; this.at = 0; break;
      default:
        if (data.length && !/[\x00-\x1f\x7f]/.test(data)) {
          this.line = l.slice(0, at) + data + l.slice(at); this.at += data.length;
        } else return;
    }
    this.redraw();
  }
}

function openTerminal(name) {
  if (terminals[name]) { terminals[name].term.focus(); return terminals[name]; }
  if (typeof Terminal === "undefined") {
    if (panel.error) say(panel.error, "no terminal library here: install node-xterm");
    return null;
  }
  const box = html("div", {class: "term-window", id: `term-${name}`}, document.body);
  const offset = 24 * (windowsOpened++ % 8);
  box.style.left = `${80 + offset}px`;
  box.style.top = `${90 + offset}px`;
  const bar = html("div", {class: "term-bar"}, box);
  html("span", {}, bar, `${name}: shell`);
  const close = html("button", {class: "term-close", title: "close"}, bar, "×");
  const screen = html("div", {class: "term-screen"}, box);
  const term = new Terminal({cols: 90, rows: 24, fontSize: 13, rendererType: "dom",
                             theme: {background: "#1e1e1e"}});
  term.open(screen);
  const ifaces = nodes[name].ends.map(e => e.end.iface);
  const editor = new LineEditor(term, `${name}> `, new History(name),
                                first => first ? COMMANDS : ifaces);
  const shell = new Shell(name, {
    lines(items) {
      for (const [kind, text] of items)
        editor.print(kind === "e" ? `${name}${text}` : text,
                     kind === "e" ? "1;36" : kind === "x" ? "31" : "");
    },
  });
  term.on("data", data => editor.key(data, line => { if (line.trim()) shell.type(line.trim()); }));
  editor.print(`the shell of ${name}, the console's too (Tab completes, ↑ ↓ history)`, "2");
  const entry = terminals[name] = {box, term, shell, editor};
  close.addEventListener("click", () => {
    shell.close(); term.dispose(); box.remove(); delete terminals[name];
  });
  bar.addEventListener("mousedown", e => {
    const start = {x: e.clientX, y: e.clientY, left: box.offsetLeft, top: box.offsetTop};
    const move = m => {
      box.style.left = `${start.left + m.clientX - start.x}px`;
      box.style.top = `${Math.max(0, start.top + m.clientY - start.y)}px`;
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", () => window.removeEventListener("mousemove", move),
                            {once: true});
  });
  box.addEventListener("mousedown", () => { box.style.zIndex = 10 + windowsOpened++; });
  term.focus();
  return entry;
}
