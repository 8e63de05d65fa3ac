"""The lines the console reads from a person: with line editing, history and completion on a
terminal (readline; the history in a file of the network's folder), plain lines otherwise
(a pipe, a file), which is how scripts and tests drive it."""

import sys

HISTORY_FILE = ".ipnet_history"
HISTORY_LENGTH = 1000
PROMPT = "ipnet> "


class Terminal:
    """Reads lines at a prompt with readline. Output printed while a line is being typed goes
    above the prompt, which is drawn again with what was typed so far."""

    def __init__(self, history_dir, words):
        import readline  # only a terminal needs it
        self.readline = readline
        self.history = history_dir / HISTORY_FILE if history_dir else None
        self.words = words  # callable: the words a line may begin with
        self.prompting = False
        readline.set_history_length(HISTORY_LENGTH)
        if self.history is not None:
            try:
                readline.read_history_file(self.history)
            except OSError:
                pass
        readline.set_completer_delims(" ")
        readline.set_completer(self._complete)
        readline.parse_and_bind("tab: complete")

    def _complete(self, text, state):
        begun = self.readline.get_line_buffer()[:self.readline.get_begidx()].strip()
        choices = sorted(w for w in self.words() if w.startswith(text)) if not begun else []
        return choices[state] + " " if state < len(choices) else None

    def lines(self):
        try:
            while True:
                self.prompting = True
                try:
                    line = input(PROMPT)
                except EOFError:
                    print(file=sys.stdout)
                    return
                finally:
                    self.prompting = False
                yield line
        finally:
            self.save()

    def save(self):
        if self.history is not None:
            try:
                self.readline.write_history_file(self.history)
            except OSError:
                pass

    def write(self, text, out):
        """Prints a line of output; above the prompt while one is shown."""
        if self.prompting:
            out.write(f"\r\x1b[K{text}\n{PROMPT}{self.readline.get_line_buffer()}")
            out.flush()
        else:
            print(text, file=out, flush=True)


def piped_lines(stream):
    """Lines of a stream that is no terminal; bytes that are not UTF-8 are kept as they were
    (surrogate escapes), so that they reach a node unchanged."""
    if hasattr(stream, "reconfigure"):
        stream.reconfigure(errors="surrogateescape")
    for line in stream:
        yield line.rstrip("\n")
