"""The pair probe's schedule, as probe/pair-schedule.hpp has it: the rounds
in which every host meets one other (the circle method), the quick look of
one round, or the rounds that a time budget chose; and which side of each
pair sends first. The probe counts the greetings that passed rather than
writing each (--count-passes): its reader tells them from this copy, and
the counts' sums tell whether the copies agree (``Schedule.received``)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Iterator

QUICK = "quick"


def rounds_of(hosts: int, quick: bool = False) -> int:
    """The rounds of the probe over so many hosts: with an odd number, one
    host rests each round."""
    if hosts < 2:
        return 0
    if quick:
        return 1 if hosts % 2 == 0 else 2
    return hosts if hosts % 2 else hosts - 1


def partner_of(host: int, round_: int, hosts: int) -> int:
    """The partner of ``host`` in the round, or -1 where it rests: the last
    host stays put while the others turn around it."""
    n = hosts if hosts % 2 == 0 else hosts + 1
    if host == n - 1:
        partner = round_
    elif host == round_:
        partner = n - 1
    else:
        partner = (2 * round_ - host) % (n - 1)
    return partner if partner < hosts else -1


def quick_partner_of(host: int, round_: int, hosts: int) -> int:
    """The quick look: each host of the lower half meets the one as far
    into the upper half; with an odd number, the last meets the first in a
    second round."""
    half = hosts // 2
    if round_ == 0:
        if host < half:
            return host + half
        return host - half if host < 2 * half else -1
    if host == hosts - 1:
        return 0
    return hosts - 1 if host == 0 else -1


def sends_first(host: int, partner: int, copy: int) -> bool:
    """Copy 0 opens the connection from the lower host, copy 1 from the
    higher: with two copies, each direction is tested both ways."""
    return (host < partner) == (copy == 0)


def phase(sender: int, receiver: int, copy: int) -> str:
    """The phase of the greeting from sender to receiver between the ranks
    of ``copy``: "opened" where the sender opened the connection, else
    "answered", over the one the receiver opened."""
    return "opened" if sends_first(sender, receiver, copy) else "answered"


def rounds_argument(rounds: list[int]) -> str:
    """Round numbers as the probe's --rounds takes them: 0-4,9."""
    parts: list[str] = []
    for r in sorted(rounds):
        if parts and parts[-1].split("-")[-1] == str(r - 1):
            parts[-1] = f"{parts[-1].split('-')[0]}-{r}"
        else:
            parts.append(str(r))
    return ",".join(parts)


def parse_rounds(word: str) -> list[int] | None:
    """The rounds of a --rounds argument, or None where it is not one."""
    rounds: list[int] = []
    for part in word.split(","):
        first, _, last = part.partition("-")
        if not first.isdigit() or not (last or first).isdigit():
            return None
        rounds += range(int(first), int(last or first) + 1)
    return sorted(set(rounds))


@dataclass(frozen=True)
class Schedule:
    """The rounds that one launch of the probe runs, one a slot: the whole
    schedule, the quick look, or chosen rounds of the whole."""

    hosts: int
    quick: bool = False
    chosen: tuple[int, ...] = ()

    @classmethod
    def parse(cls, hosts: int, word: str) -> "Schedule":
        """From a plan's word for it: "" (the whole), "quick", or the
        rounds as --rounds takes them."""
        if word == QUICK:
            return cls(hosts, quick=True)
        return cls(hosts, chosen=tuple(parse_rounds(word) or ()) if word else ())

    def word(self) -> str:
        if self.quick:
            return QUICK
        return rounds_argument(list(self.chosen))

    def slots(self) -> int:
        if self.quick:
            return rounds_of(self.hosts, quick=True)
        return len(self.chosen) if self.chosen else rounds_of(self.hosts)

    def partner(self, host: int, slot: int) -> int:
        if self.quick:
            return quick_partner_of(host, slot, self.hosts)
        scheduled = self.chosen[slot] if self.chosen else slot
        return partner_of(host, scheduled, self.hosts)

    def received(
        self, host: int, copy: int, slots: int, first: int = 0
    ) -> Iterator[tuple[int, str]]:
        """Each greeting that the rank of ``copy`` on ``host`` receives in
        its slots from ``first`` to ``slots``: its sender and its phase,
        "opened" where the sender opened the connection, "answered" where it
        answered over the one this rank opened."""
        for slot in range(first, min(slots, self.slots())):
            partner = self.partner(host, slot)
            if partner >= 0:
                yield partner, phase(partner, host, copy)
