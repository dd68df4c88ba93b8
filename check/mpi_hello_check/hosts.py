"""The hosts to check: read from a hostfile, a hostlist on the command line
or a Slurm allocation, each name proven to be a host's name before anything
is run with it.

A hostfile is read once, and no larger than HOSTFILE_BYTES_AT_MOST. Each
line names one host, or a hostlist as Slurm, pdsh and clush write them
(``node[01-16,20]``, ``a,b``), with Open MPI's ``slots=N`` or MPICH's
``host:N``; text from a word that starts with # is a comment. Anything else
on a line is refused, naming its line and the part that is wrong."""

from __future__ import annotations

import ipaddress
import re
from dataclasses import dataclass, field

# Letters, digits, dots, hyphens and underscores, not starting with a hyphen
# or a dot: never an option of ssh, nor words for a shell.
_HOST_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*")
# The bounds of what the check reads: a hostfile of ten thousand hosts with
# comments is well under a megabyte.
HOSTFILE_BYTES_AT_MOST = 16 * 1024 * 1024
HOSTS_AT_MOST = 65536
SLOTS_AT_MOST = 4096
# The words of Open MPI's hostfiles after the host that give it slots; the
# most slots are checked, and otherwise left to the launcher.
_SLOT_WORDS = ("slots", "max_slots", "max-slots")


class InputError(Exception):
    """Bad input from the user: the command line, the hostfile or the
    allocation; the check exits 2 on it, before anything runs."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        # What was noticed before the fault, to say first.
        self.notes: list[str] = []


def valid_host_name(name: str) -> bool:
    return bool(_HOST_NAME.fullmatch(name)) and len(name) <= 253


def _is_ipv6(name: str) -> bool:
    try:
        ipaddress.IPv6Address(name.strip("[]").split("%")[0])
    except ValueError:
        return False
    return True


def _refuse_name(name: str, where: str) -> InputError:
    if _is_ipv6(name):
        return InputError(
            f"{where}: '{name}' is an IPv6 address, which the launchers' hostfiles "
            "cannot hold; give the host's name (from /etc/hosts or DNS) instead"
        )
    return InputError(
        f"{where}: '{name}' is not a host name (letters, digits, '.', '-' "
        "and '_', not starting with '-' or '.'); mend it and run again"
    )


def expand_hostlist(text: str, where: str) -> list[str]:
    """The hosts of a hostlist expression, in its order: names separated by
    commas, each with ranges in brackets (``n[01-04,7]``, zero-padded as
    written; two brackets give every combination)."""
    names: list[str] = []
    for item in _top_level_items(text, where):
        expanded = [""]
        for literal, ranges in _pieces(item):
            numbers = _numbers(ranges, item, where) if ranges is not None else [""]
            if len(expanded) * len(numbers) > HOSTS_AT_MOST:
                raise InputError(
                    f"{where}: '{text}' names more than {HOSTS_AT_MOST} hosts; "
                    "check at most that many at once"
                )
            expanded = [f"{e}{literal}{n}" for e in expanded for n in numbers]
        names += expanded
    return names


def _top_level_items(text: str, where: str) -> list[str]:
    items, depth, current = [], 0, ""
    for char in text:
        if char == "[":
            depth += 1
        elif char == "]":
            depth -= 1
        if depth < 0 or depth > 1:
            raise InputError(f"{where}: '{text}' has a ']' or '[' out of place")
        if char == "," and depth == 0:
            items.append(current)
            current = ""
        else:
            current += char
    if depth:
        raise InputError(f"{where}: '{text}' has a '[' that is never closed")
    items.append(current)
    if any(not item for item in items):
        raise InputError(f"{where}: '{text}' has an empty name between its commas")
    return items


_PIECE = re.compile(r"([^\[\]]*)(?:\[([^\[\]]*)\])?")


def _pieces(item: str) -> list[tuple[str, str | None]]:
    """An item as (text, the ranges in the brackets after it, or None)."""
    pieces = []
    for match in _PIECE.finditer(item):
        text, ranges = match.group(1), match.group(2)
        if text or ranges is not None:
            pieces.append((text, ranges))
    return pieces


def _numbers(ranges: str, item: str, where: str) -> list[str]:
    numbers: list[str] = []
    for part in ranges.split(","):
        match = re.fullmatch(r"([0-9]{1,9})(?:-([0-9]{1,9}))?", part)
        if not match:
            raise InputError(
                f"{where}: '{item}' has '[{ranges}]', which is not ranges of "
                "numbers such as [01-16,20]"
            )
        first, last = match.group(1), match.group(2) or match.group(1)
        if int(last) < int(first):
            raise InputError(
                f"{where}: '{item}' has the range {part}, which runs backwards"
            )
        if int(last) - int(first) >= HOSTS_AT_MOST:
            raise InputError(
                f"{where}: '{item}' names more than {HOSTS_AT_MOST} hosts; "
                "check at most that many at once"
            )
        width = len(first)
        numbers += [f"{n:0{width}d}" for n in range(int(first), int(last) + 1)]
    return numbers


@dataclass
class HostList:
    """Hosts in the order first named, each once; ``notes`` says which were
    named again."""

    names: list[str] = field(default_factory=list)
    first_at: dict[str, str] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)
    # The slots that the hostfile gives a host, where it gives them.
    slots: dict[str, int] = field(default_factory=dict)
    # Each host's line as a hostfile of the hosts fit to use gives it: the
    # hostfile's own line, or, for a host of a hostlist, its name with the
    # rest of the hostlist's line.
    lines: dict[str, str] = field(default_factory=dict)

    def add(self, name: str, where: str, line: str = "") -> bool:
        """Adds the host; False where it was named before."""
        if not valid_host_name(name):
            raise _refuse_name(name, where)
        if name in self.first_at:
            self.notes.append(
                f"{where} names {name} again (first at {self.first_at[name]}); "
                "it is checked once"
            )
            return False
        if len(self.names) >= HOSTS_AT_MOST:
            raise InputError(
                f"{where}: more than {HOSTS_AT_MOST} hosts; check at most that many at once"
            )
        self.first_at[name] = where
        self.names.append(name)
        self.lines[name] = line or name
        return True

    def add_list(self, text: str, where: str) -> None:
        for name in expand_hostlist(text, where):
            self.add(name, where)


@dataclass
class HostLine:
    """What a hostfile's line says: its hosts (none for a comment or an
    empty line), the slots it gives them, and the line as it would be
    written for each."""

    hosts: list[str]
    slots: int | None = None
    rest: str = ""


def _whole_number(word: str, value: str, where: str) -> int:
    if not re.fullmatch(r"[0-9]{1,9}", value) or not 0 < int(value) <= SLOTS_AT_MOST:
        raise InputError(
            f"{where}: '{word}' gives no number of slots from 1 to {SLOTS_AT_MOST}; "
            "write slots=N"
        )
    return int(value)


def parse_line(line: str, where: str) -> HostLine:
    """A hostfile's line, or the InputError that names what is wrong in it."""
    words = line.replace("\r", " ").split()
    for i, word in enumerate(words):
        if word.startswith("#"):
            words = words[:i]
            break
    if not words:
        return HostLine([])
    first, *others = words
    slots = None
    if first.count(":") == 1 and not first.startswith("["):
        first, given = first.split(":")
        slots = _whole_number(words[0], given, where)
    elif ":" in first:
        raise _refuse_name(first, where)
    for word in others:
        key, equals, value = word.partition("=")
        if not equals or key not in _SLOT_WORDS:
            raise InputError(
                f"{where}: '{word}' follows the host {first}; a line names one host "
                "(or a hostlist, such as node[01-16]), with slots=N at most; mend it "
                "and run again"
            )
        number = _whole_number(word, value, where)
        if key == "slots":
            slots = number
    hosts = expand_hostlist(first, where)
    # What follows each host's name where its line is written alone: MPICH's
    # ":N", and the rest of the line.
    text = line.rstrip("\r")
    rest = text[text.index(words[0]) + len(first) :]
    return HostLine(hosts, slots, rest)


def read_hostfile(path: str) -> HostList:
    """The hostfile's hosts, from one read of at most
    HOSTFILE_BYTES_AT_MOST bytes."""
    try:
        with open(path, "rb") as file:
            data = file.read(HOSTFILE_BYTES_AT_MOST + 1)
    except OSError as error:
        raise InputError(
            f"cannot read the hostfile '{path}': {error.strerror}"
        ) from None
    if len(data) > HOSTFILE_BYTES_AT_MOST:
        raise InputError(
            f"the hostfile '{path}' is larger than {HOSTFILE_BYTES_AT_MOST // 1024 // 1024} "
            "MiB; is it the right file?"
        )
    lines = data.decode("utf-8", errors="surrogateescape").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    hosts = HostList()
    for number, line in enumerate(lines, start=1):
        where = f"line {number} of {path}"
        try:
            parsed = parse_line(line, where)
            for name in parsed.hosts:
                written = line if len(parsed.hosts) == 1 else f"{name}{parsed.rest}"
                if hosts.add(name, where, written) and parsed.slots is not None:
                    hosts.slots[name] = parsed.slots
        except InputError as error:
            error.notes = hosts.notes
            raise
    if not hosts.names:
        raise InputError(f"the hostfile '{path}' names no host")
    return hosts


def listed_hosts(text: str) -> HostList:
    """The hosts of --hosts LIST."""
    hosts = HostList()
    hosts.add_list(text, "--hosts")
    if not hosts.names:
        raise InputError("--hosts names no host")
    return hosts


def slurm_hosts(node_names: list[str]) -> HostList:
    hosts = HostList()
    for node in node_names:
        hosts.add(node, "the Slurm allocation")
    return hosts
