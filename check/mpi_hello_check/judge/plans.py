"""What to run next, from the steps so far: the groups of two that tell
which way a failed pair fails, the retests of the probe's failed links,
and what those retests settle."""

from __future__ import annotations

from dataclasses import dataclass, field

from ..records import Step
from ..states import Cause, Result

# The kinds of step that judge what was gathered, or measured, and are no
# group of their own.
FINDINGS_ONLY = (
    "preflight",
    "speed",
    "packets",
    "large",
    "facts",
    "cure",
    "back",
    "flaps",
)


def plan_follow_ups(steps: list[Step], hosts: list[str]) -> list[tuple[str, str]]:
    """The groups of two that tell which way, and which host, a failed pair
    A -> B fails: B -> A, C -> B and A -> C, with C another host that passed
    a group, where not run already. A host whose every group failed
    explains its pairs itself. At most as many as there are hosts."""
    groups: dict[str, int] = {}
    failed: dict[str, int] = {}
    good: set[str] = set()
    ran: set[tuple[str, str]] = set()
    bad: list[tuple[str, str]] = []
    for step in steps:
        if (
            step.kind not in FINDINGS_ONLY + ("probe", "link")
            and step.result != Result.SKIP
        ):
            for h in step.hosts:
                groups[h] = groups.get(h, 0) + 1
                if step.result == Result.FAIL:
                    failed[h] = failed.get(h, 0) + 1
                else:
                    good.add(h)
        if step.kind in ("pair", "follow-up"):
            ran.add((step.source, step.dest))
            if step.result == Result.FAIL and step.cause != Cause.PLACEMENT:
                bad.append((step.source, step.dest))
    planned: list[tuple[str, str]] = []

    def add(a: str, b: str) -> None:
        if (a, b) not in ran and len(planned) < len(hosts):
            ran.add((a, b))
            planned.append((a, b))

    def whole(h: str) -> bool:
        return groups.get(h, 0) >= 2 and failed.get(h, 0) == groups[h]

    for a, b in bad:
        if whole(a) or whole(b):
            continue
        other = next((h for h in hosts if h not in (a, b) and h in good), "")
        add(b, a)
        if other:
            add(other, b)
            add(a, other)
    return planned


def plan_retests(
    evidence: list[Step], silent: list[str], hosts: list[str], proven: bool
) -> list[tuple[str, str]]:
    """The groups of two that tell a failed link of the probe from the load
    of the probe: each failed link A -> B alone, and B -> A. A host in
    three failed links or more has a pattern of its own, which one such
    link, run alone both ways, confirms. A silent host gets every pair with
    every other host, both ways, since the probe proved none; but where
    ``proven`` (the silent hosts passed a probe of their own), each host
    that spoke gets a pair with each of two silent hosts, both ways: with
    one partner, a host that no connection gets into shows only as a link
    that fails, and the partner, healthy, would be named with it. At most
    twice as many as there are hosts."""
    failed = [(s.source, s.dest) for s in evidence if s.result == Result.FAIL]
    count: dict[str, int] = {}
    for a, b in failed:
        count[a] = count.get(a, 0) + 1
        count[b] = count.get(b, 0) + 1
    planned: list[tuple[str, str]] = []
    seen: set[tuple[str, str]] = set()

    def add(a: str, b: str) -> None:
        if (a, b) not in seen and len(planned) < 2 * len(hosts):
            seen.add((a, b))
            planned.append((a, b))

    confirmed: set[str] = set()
    for a, b in failed:
        if count[a] >= 3 and a in confirmed or count[b] >= 3 and b in confirmed:
            continue
        for h in (a, b):
            if count[h] >= 3:
                confirmed.add(h)
        add(a, b)
        add(b, a)
    quiet = set(silent)
    if proven and silent:
        for h in hosts:
            for partner in silent[:2] if h not in quiet else ():
                add(h, partner)
                add(partner, h)
        return planned
    # With the hosts that spoke first: where the others are stalled, the
    # host they could not reach is among those.
    for first_round in (True, False):
        for s in silent:
            for h in hosts:
                if h != s and first_round != (h in quiet):
                    add(s, h)
                    add(h, s)
    return planned


@dataclass
class Settlement:
    """What the retests settle: the failed link steps of the probe that
    passed alone, and the result that they, their evidence and (where
    ``probes``) the probe's steps take instead of FAIL, with a note each."""

    result: str = Result.PASS
    links: list[Step] = field(default_factory=list)
    pairs: set[tuple[str, str]] = field(default_factory=set)
    probes: list[Step] = field(default_factory=list)
    link_note: str = (
        "it passed when run alone: it failed only under the load of the whole probe "
        "(busy hosts or a congested network), not for want of a link"
    )
    probe_note: str = ""

    def apply(self, evidence: list[Step]) -> list[Step]:
        """Gives the settled steps, their evidence and the probe their
        result and notes, as the caller records them; returns the link
        steps settled."""
        for step in self.links:
            step.result = self.result
            step.details.append(self.link_note)
        for row in evidence:
            if (row.source, row.dest) in self.pairs:
                row.result = self.result
        for step in self.probes:
            step.result = self.result
            if self.probe_note:
                step.details.append(self.probe_note)
        return self.links


def settle_links(
    steps: list[Step], evidence: list[Step], silent: list[str]
) -> Settlement:
    """A failed link of the probe that passed alone failed only under the
    probe's load. Where no host is at one end of two such links, they are
    scattered, a moment's load of the whole machine or network, and pass;
    where one is, they are a warning, in their steps and their evidence. So
    is the probe, where that holds of every failed link and no host was
    silent."""
    passed_alone: dict[tuple[str, str], bool] = {}
    for step in steps:
        if step.kind == "retest":
            passed_alone[(step.source, step.dest)] = step.result != Result.FAIL
    settled = [
        step
        for step in steps
        if step.kind == "link"
        and step.result == Result.FAIL
        and passed_alone.get((step.source, step.dest))
    ]
    pairs = {(step.source, step.dest) for step in settled}
    ends = [h for pair in pairs for h in pair]
    result = Result.PASS if all(ends.count(h) == 1 for h in ends) else Result.WARN
    settlement = Settlement(result, settled, pairs)
    settled_ids = {id(step) for step in settled}
    others_failed = any(
        s.kind == "link" and s.result == Result.FAIL and id(s) not in settled_ids
        for s in steps
    )
    if settled and not silent and not others_failed:
        settlement.probes = [
            s for s in steps if s.kind == "probe" and s.cause == Cause.LINKS
        ]
        if result == Result.PASS:
            settlement.probe_note = (
                f"{len(settled)} links failed under its load and passed alone, no "
                "two of them at one host: scattered, as a moment's load of busy "
                "hosts leaves them"
            )
    return settlement
