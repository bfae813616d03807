"""Text from a log made safe to print: every character a terminal or a
program reading the output would act on, rather than show, is escaped.

A log is written by a vehicle, or by anyone: its type names, labels,
messages and parameter names may hold escape sequences, newlines, carriage
returns, Unicode line separators or bidirectional overrides. Printed as they
are, these rewrite a terminal's screen or add lines to a file that another
program loads. :func:`escape` shows each of them as a backslash sequence
instead: ``\\x1b``, ``\\n``, ``\\u2028``.
"""

from __future__ import annotations

_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escaped(char: str) -> str:
    named = _NAMED.get(char)
    if named is not None:
        return named
    code = ord(char)
    if code < 0x100:
        return f"\\x{code:02x}"
    if code < 0x10000:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


def escape(text: str) -> str:
    """``text`` with every character that is not printable as a backslash sequence.

    Printable is as Python's ``str.isprintable`` has it: letters, marks,
    numbers, punctuation, symbols and the plain space. Escaped are the C0 and
    C1 controls (ESC, newline, DEL, CSI...), format characters (bidirectional
    overrides and isolates, zero-width characters), line and paragraph
    separators, other spaces, surrogates, private and unassigned code points.
    Backslashes stay as they are: the escape keeps the output safe, it is not
    meant to be read back.
    """
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else _escaped(c) for c in text)


def quoted(text: str) -> str:
    """``text`` escaped, between single quotes: a name inside a message."""
    return f"'{escape(text)}'"


def _json_escaped(char: str) -> str:
    code = ord(char)
    if code < 0x10000:
        return f"\\u{code:04x}"
    code -= 0x10000  # a pair of surrogates, as JSON writes a character beyond the BMP
    return f"\\u{0xD800 + (code >> 10):04x}\\u{0xDC00 + (code & 0x3FF):04x}"


def json_line(value, **options) -> str:
    """``value`` as one line of JSON whose unprintable characters (as
    :func:`escape` has them: U+2028, bidirectional overrides...) are JSON
    escapes, so that the line reads back the same and shows as it is.
    ``options`` go to ``json.dumps`` (``allow_nan``, ``separators``)."""
    import json

    text = json.dumps(value, ensure_ascii=False, **options)
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else _json_escaped(c) for c in text)
