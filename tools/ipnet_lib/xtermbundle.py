"""xterm.js for the page, from Debian's node-xterm as installed: its CommonJS modules joined
into one script with a small `require` of their own, once per process, so the page needs no
build step and no copy of the library in this repository."""

import functools
import json
from pathlib import Path

LIBRARY = Path("/usr/share/nodejs/xterm/lib")

_LOADER = """(function () {
  "use strict";
  var defined = {}, made = {};
  function resolve(from, name) {  // a relative name, from the module that requires it
    var parts = from.split("/").slice(0, -1).concat(name.split("/")), out = [];
    parts.forEach(function (p) {
      if (p === "..") out.pop(); else if (p !== "." && p !== "") out.push(p);
    });
    return out.join("/").replace(/\\.js$/, "");
  }
  function load(key) {
    if (made[key]) return made[key].exports;
    if (!defined[key]) throw new Error("xterm bundle: no module " + key);
    var module = made[key] = {exports: {}};
    defined[key](function (name) { return load(resolve(key, name)); }, module, module.exports);
    return module.exports;
  }
/*MODULES*/
  window.Terminal = load("xterm");
})();
"""


@functools.lru_cache(maxsize=1)
def script():
    """The whole library as one script that sets `window.Terminal`, or None without it."""
    if not (LIBRARY / "xterm.js").is_file():
        return None
    modules = []
    for path in sorted(LIBRARY.rglob("*.js")):
        key = path.relative_to(LIBRARY).with_suffix("").as_posix()
        if key.endswith(".test"):
            continue
        body = path.read_text(errors="replace").replace("//# sourceMappingURL=", "// ")
        modules.append(f"  defined[{json.dumps(key)}] = function (require, module, exports) "
                       f"{{\n{body}\n}};")
    return _LOADER.replace("/*MODULES*/", "\n".join(modules))


@functools.lru_cache(maxsize=1)
def style():
    path = LIBRARY / "xterm.css"
    return path.read_text() if path.is_file() else None
