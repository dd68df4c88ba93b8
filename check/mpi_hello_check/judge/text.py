"""Text as the user reads it: a rank's bytes spelt out on one line, a
launcher's words made plain, a list of hosts cut short, and the greeting
that rank 1's sentence says it received."""

from __future__ import annotations

import re


def _bytes(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def _text(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def visible(text: str) -> str:
    """The text on one line, with line ends and control bytes spelt out
    (as cat -A does), at most 300 bytes."""
    out = []
    for byte in _bytes(text)[:300]:
        prefix = ""
        if byte >= 128:
            prefix, byte = "M-", byte - 128
        if byte == 10 and not prefix:
            out.append("$ ")
        elif byte == 9 and not prefix:
            out.append("^I")
        elif byte < 32:
            out.append(f"{prefix}^{chr(byte + 64)}")
        elif byte == 127:
            out.append(f"{prefix}^?")
        else:
            out.append(prefix + chr(byte))
    return "".join(out)


def plain(text: str) -> str:
    """The text as words to read, on one line: escape sequences shown as
    ^[, other control bytes as ?, at most 1000 bytes."""
    data = _bytes(text)[:1000].replace(b"\x1b", b"^[")
    return _text(bytes(b if b == 9 or 31 < b != 127 else 63 for b in data))


def listed(words: list[str], most: int = 10) -> str:
    """The words, joined, the first ``most`` of them: a finding of a
    thousand hosts names ten, and counts the others."""
    more = f" and {len(words) - most} more" if len(words) > most else ""
    return ", ".join(words[:most]) + more


_SENTENCE = re.compile(
    r'\nProcess 1 has received string "(.*)" from process 0\.\n', re.S
)


def greeting_received(text: str) -> str | None:
    """The text that rank 1's output says it received, where the output is
    the empty line and the sentence, whole."""
    m = _SENTENCE.fullmatch(text)
    if not m or "\n" in m[1]:
        return None
    return m[1]


def first_line(text: str) -> str:
    """The first line of a text that holds anything."""
    return next((line for line in text.split("\n") if line), "")
