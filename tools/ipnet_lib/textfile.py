"""Text files a user writes (topologies, placement files, scripts): read whole, with a fault
that names the file and line where a byte is not UTF-8."""

from pathlib import Path


class TextFileError(ValueError):
    """'FILE: cannot read: why' or 'FILE:LINE: what'."""


def decode(path, data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as err:
        line = data.count(b"\n", 0, err.start) + 1
        column = err.start - data.rfind(b"\n", 0, err.start)
        raise TextFileError(f"{path}:{line}: byte 0x{data[err.start]:02x} at column {column} is "
                            "not UTF-8 text") from None


def read(path):
    """The text of the file at path; raises TextFileError."""
    try:
        data = Path(path).read_bytes()
    except OSError as err:
        raise TextFileError(f"{path}: cannot read: {err.strerror}") from None
    return decode(path, data)
