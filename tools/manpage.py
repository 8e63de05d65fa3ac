#!/usr/bin/python3
"""Writes a program's man page from a page text (docs/man/NAME.txt) and the program's own
words, so page and program never disagree: a section whose body is `@help` holds what
`PROGRAM --help` prints, `@shell-commands` what the node's shell lists for `help`,
`@subcommands` the --help of each subcommand that `PROGRAM --help` names.

The page text: its first line `NAME - what it is`, then sections `# TITLE`, paragraphs
separated by blank lines, lines indented by four blanks kept as they stand.

    manpage.py PAGE_TEXT OUT_FILE VERSION PROGRAM..."""

import re
import subprocess
import sys
from pathlib import Path


def _run(command, stdin=""):
    done = subprocess.run(command, input=stdin, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise SystemExit(f"manpage: {' '.join(command)} ended with status {done.returncode}:\n"
                         f"{done.stderr}")
    return done.stdout + done.stderr


def _verbatim(text):
    lines = []
    for line in text.rstrip("\n").split("\n"):
        line = line.replace("\\", "\\e").replace("-", "\\-")
        lines.append("\\&" + line if line.startswith((".", "'")) else line)
    return ".nf\n" + "\n".join(lines) + "\n.fi\n"


def _paragraphs(body):
    out = []
    for block in re.split(r"\n\s*\n", body.strip("\n")):
        if all(line.startswith("    ") for line in block.split("\n")):
            out.append(".PP\n.RS 4\n" + _verbatim("\n".join(l[4:] for l in block.split("\n")))
                       + ".RE\n")
        else:
            out.append(".PP\n" + _verbatim(block).replace(".nf\n", "").replace("\n.fi\n", "\n"))
    return "".join(out)


class Program:
    def __init__(self, command, name):
        self.command = command
        self.name = name

    def words(self, *args, stdin=""):
        text = _run(self.command + list(args), stdin)
        # The program as it was invoked here is, installed, its bare name; a usage's later lines
        # move left with its first.
        lines, shift = [], 0
        for line in text.split("\n"):
            if shift and line.startswith(" " * shift) and line.strip():
                line = line[shift:]
            else:
                shift = 0
            for called in (self.command[-1], f"tools/{self.name}"):
                if called in line:
                    if line.startswith("usage: "):
                        shift = len(called) - len(self.name)
                    line = line.replace(called, self.name)
            lines.append(line)
        return "\n".join(lines)

    def generated(self, what):
        if what == "@help":
            return _verbatim(self.words("--help"))
        if what == "@shell-commands":
            return _verbatim(self.words("-config", "/dev/null", stdin="help\n"))
        if what == "@subcommands":
            listed = re.search(r"\{([\w,-]+)\}", self.words("--help"))
            return "".join(f".SS {sub}\n" + _verbatim(self.words(sub, "--help"))
                           for sub in listed.group(1).split(","))
        raise SystemExit(f"manpage: unknown directive {what}")


def page(text, version, program):
    first, _, rest = text.partition("\n")
    name, _, summary = first.partition(" - ")
    out = [f'.TH {name.upper()} 1 "" "ipnode {version}" "ipnode manual"\n',
           f".SH NAME\n{name} \\- {summary}\n"]
    for section in re.split(r"^# ", rest, flags=re.M)[1:]:
        title, _, body = section.partition("\n")
        out.append(f".SH {title.strip()}\n")
        directive = body.strip()
        out.append(program.generated(directive) if directive.startswith("@")
                   else _paragraphs(body))
    return "".join(out)


def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    source, target, version, command = Path(argv[1]), Path(argv[2]), argv[3], argv[4:]
    program = Program(command, source.stem)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(page(source.read_text(), version, program))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
