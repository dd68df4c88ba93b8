"""The probe in a time budget (--budget): of the rounds of its schedule, in
each of which every host meets one other, as many as fit in the time, those
whose pairs were proven longest ago first, so that runs one after another
cover every pair. Every host still runs the whole group and is greeted;
only the pairs measured are budgeted.

The schedule is the probe's own (``schedule``): the probe runs the rounds
it is given by their numbers there."""

from __future__ import annotations

import math
from dataclasses import dataclass, field

from .schedule import partner_of, rounds_argument, rounds_of

# What a round may take: its slot, of one deadline and a quarter, in which
# a dead partner is waited for, and its measuring, both ways.
ROUND_SECONDS = 1.25 + 2 * 0.05


def pairs_in(round_: int, hosts: list[str]) -> list[frozenset[str]]:
    count = len(hosts)
    return [
        frozenset((hosts[i], hosts[p]))
        for i in range(count)
        if (p := partner_of(i, round_, count)) > i
    ]


def rounds_that_fit(seconds: float, hosts: int) -> int:
    """The rounds of the probe that fit in ``seconds``: one at least."""
    return max(1, min(rounds_of(hosts), math.floor(seconds / ROUND_SECONDS)))


@dataclass
class Chosen:
    """The rounds chosen, by their numbers in the schedule, of how many."""

    rounds: list[int] = field(default_factory=list)
    of: int = 0

    def argument(self) -> str:
        """The rounds as the probe's --rounds takes them: 0-4,9."""
        return rounds_argument(self.rounds)


def choose_rounds(
    hosts: list[str], seconds: float, proven: dict[frozenset[str], str]
) -> Chosen:
    """The rounds that fit in ``seconds``, those whose pair proven longest
    ago (or never) is oldest first, then by their number."""
    total = rounds_of(len(hosts))

    def oldest(round_: int) -> str:
        return min(
            (proven.get(pair, "") for pair in pairs_in(round_, hosts)), default=""
        )

    order = sorted(range(total), key=lambda r: (oldest(r), r))
    return Chosen(sorted(order[: rounds_that_fit(seconds, len(hosts))]), total)


def coverage(
    hosts: list[str], proven: dict[frozenset[str], str]
) -> tuple[int, int, str, frozenset[str] | None]:
    """Of every pair of the hosts: how many, how many were never proven, and
    when the one proven longest ago was, and which (None: none was)."""
    pairs = [frozenset((a, b)) for i, a in enumerate(hosts) for b in hosts[i + 1 :]]
    never = [p for p in pairs if p not in proven]
    known = [p for p in pairs if p in proven]
    oldest = min(known, key=lambda p: proven[p], default=None)
    return len(pairs), len(never), proven[oldest] if oldest else "", oldest


def when(started: str) -> str:
    """A run's start, as the table says it: 2027-01-02 20:15 UTC."""
    return f"{started[:10]} {started[11:16]} UTC" if len(started) >= 16 else started
