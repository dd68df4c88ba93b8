"""The runs kept in a history folder (--history): each run's record, named
for when it started, the last --keep-runs of them. Read back, they are the
baseline that each link is held to (``baseline``), and tell which pairs of
hosts were proven longest ago (``budget``).

Only the check's own files (run-*.json) are read or removed; one of them
that is not a record this check reads stops the run before anything is
launched, so that a bad record is never mixed in."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass

from .hosts import InputError
from .links import every_link
from .records import RunRecord, write_atomically

KEEP_RUNS = 100
_NAME = re.compile(r"run-[0-9]{8}T[0-9]{6}Z-[0-9]+\.json")


def finished(record: RunRecord) -> bool:
    """Whether the run went to its end: what one ended early measured is
    not all it would have."""
    return not record.interrupted and not record.error


def read_record(path: str, option: str) -> RunRecord:
    """The record in ``path``, or the InputError that says why not."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as file:
            text = file.read()
    except OSError as error:
        raise InputError(f"{option}: cannot read {path}: {error.strerror}") from None
    try:
        return RunRecord.from_json(text)
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        raise InputError(
            f"{option}: {path} is not a run's record that this mpi-hello-check reads "
            f"({error}); move it out of the way, or give another"
        ) from None


@dataclass
class History:
    """The history folder, and how many runs it keeps."""

    folder: str
    keep: int = KEEP_RUNS
    option: str = "--history"

    def prove(self) -> None:
        """Makes the folder where it is missing, and proves that its runs
        can be read and a new one written, before anything runs."""
        where = f"{self.option} {self.folder}"
        if os.path.exists(self.folder) and not os.path.isdir(self.folder):
            raise InputError(f"{where} is a file; give the path of a folder")
        try:
            os.makedirs(self.folder, exist_ok=True)
        except OSError as error:
            raise InputError(f"{where} cannot be made: {error.strerror}") from None
        if not os.access(self.folder, os.R_OK | os.W_OK | os.X_OK):
            raise InputError(
                f"{where} cannot be read and written by this user; give a folder it owns"
            )

    def names(self) -> list[str]:
        """The runs' files, oldest first (their names begin with when each
        started)."""
        try:
            return sorted(n for n in os.listdir(self.folder) if _NAME.fullmatch(n))
        except OSError as error:
            raise InputError(
                f"{self.option} {self.folder} cannot be read: {error.strerror}"
            ) from None

    def records(self) -> list[RunRecord]:
        """Every run kept, oldest first."""
        return [
            read_record(os.path.join(self.folder, name), self.option)
            for name in self.names()
        ]

    def add(self, record: RunRecord) -> str:
        """Keeps the run's record, then removes the oldest past ``keep``;
        its path."""
        stamp = re.sub(r"[-:]", "", record.session.started[:19]) or "00000000T000000"
        path = os.path.join(self.folder, f"run-{stamp}Z-{os.getpid()}.json")
        write_atomically(path, record.to_json())
        for name in self.names()[: -self.keep]:
            try:
                os.unlink(os.path.join(self.folder, name))
            except FileNotFoundError:
                pass
        return path


def last_proven(records: list[RunRecord]) -> dict[frozenset[str], str]:
    """When each pair of hosts was last proven, both ways, by the probe of
    a run (its start, as the record gives it)."""
    proven: dict[frozenset[str], str] = {}
    for record in records:
        passed = {
            (l.source, l.dest)
            for l in every_link(record.links, record.unlisted)
            if l.verdict == "pass"
        }
        for source, dest in passed:
            if source < dest and (dest, source) in passed:
                pair = frozenset((source, dest))
                proven[pair] = max(proven.get(pair, ""), record.session.started)
    return proven
