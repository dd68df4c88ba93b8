"""The hosts to check: read from a hostfile or a Slurm allocation, each
name proven to be a host's name before anything is run with it."""

from __future__ import annotations

import re
from dataclasses import dataclass, field

# Letters, digits, dots, hyphens and underscores, not starting with a hyphen
# or a dot: never an option of ssh, nor words for a shell.
_HOST_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*")


class InputError(Exception):
    """Bad input from the user: the command line, the hostfile or the
    allocation; the check exits 2 on it, before anything runs."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        # What was noticed before the fault, to say first.
        self.notes: list[str] = []


def valid_host_name(name: str) -> bool:
    return bool(_HOST_NAME.fullmatch(name)) and len(name) <= 253


@dataclass
class HostList:
    """Hosts in the order first named, each once; ``notes`` says which were
    named again."""

    names: list[str] = field(default_factory=list)
    first_at: dict[str, str] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)
    # The slots that the hostfile gives a host, where it gives them.
    slots: dict[str, int] = field(default_factory=dict)

    def add(self, name: str, where: str) -> None:
        if not valid_host_name(name):
            raise InputError(
                f"{where}: '{name}' is not a host name (letters, digits, '.', '-' "
                "and '_', not starting with '-' or '.'); mend it and run again"
            )
        if name in self.first_at:
            self.notes.append(
                f"{where} names {name} again (first at {self.first_at[name]}); "
                "it is checked once"
            )
            return
        self.first_at[name] = where
        self.names.append(name)


def host_of_line(line: str) -> str:
    """The host that a hostfile's line names, or "" for none: the first
    word, less MPICH's ":slots" and a line end written on Windows; lines
    starting with # name none."""
    words = line.replace("\r", " ").split(None, 1)
    if not words or words[0].startswith("#"):
        return ""
    return words[0].split(":", 1)[0]


def slots_of_line(line: str) -> int | None:
    """The slots that a hostfile's line gives its host, as Open MPI's
    "slots=N" or MPICH's "host:N" writes them; None where it gives none."""
    words = line.replace("\r", " ").split()
    if not words or words[0].startswith("#"):
        return None
    given = [w[len("slots=") :] for w in words[1:] if w.startswith("slots=")]
    if ":" in words[0]:
        given.append(words[0].split(":", 1)[1])
    for word in given:
        if word.isdigit() and int(word) > 0:
            return int(word)
    return None


def read_hostfile(path: str) -> HostList:
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as file:
            lines = file.read().split("\n")
    except OSError:
        raise InputError(f"cannot read the hostfile '{path}'") from None
    if lines and lines[-1] == "":
        lines.pop()
    hosts = HostList()
    for number, line in enumerate(lines, start=1):
        name = host_of_line(line)
        if not name:
            continue
        first = name not in hosts.first_at
        try:
            hosts.add(name, f"line {number} of {path}")
        except InputError as error:
            error.notes = hosts.notes
            raise
        slots = slots_of_line(line)
        if first and slots is not None:
            hosts.slots[name] = slots
    if not hosts.names:
        raise InputError(f"the hostfile '{path}' names no host")
    return hosts


def slurm_hosts(node_names: list[str]) -> HostList:
    hosts = HostList()
    for node in node_names:
        hosts.add(node, "the Slurm allocation")
    return hosts


def good_hostfile_lines(lines: list[str], good: set[str]) -> list[str]:
    """The hostfile's own lines of the good hosts (with their slots), the
    first of each."""
    kept, seen = [], set()
    for line in lines:
        name = host_of_line(line)
        if name and name in good and name not in seen:
            seen.add(name)
            kept.append(line)
    return kept
